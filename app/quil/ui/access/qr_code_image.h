#pragma once

#include <QImage>
#include <QString>

namespace quil {

// How a QR code is drawn: a white square of `side` logical pixels with rounded corners, the
// black square modules inside a white quiet zone.
struct QrCodeLook {
    int side = 224;
    int quietZone = 14;
    double cornerRadius = 12.0;
};

// `text` (as UTF-8) as a QR code of error-correction level L in the smallest version that holds
// it, drawn at `pixelRatio` device pixels per logical pixel. Module edges fall on whole device
// pixels so scanners see crisp modules. A null image when the text is too long for any version.
QImage qrCodeImage(const QString& text, const QrCodeLook& look = {}, double pixelRatio = 1.0);

}  // namespace quil
