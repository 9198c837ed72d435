#pragma once

#include <QImage>
#include <QString>

#include <optional>

namespace quil::test {

struct QrReading {
    QString text;
    QString errorCorrection;  // "L", "M", "Q" or "H"
};

// Reads the one QR code in `image` as a scanner would (zxing), the image laid over white first;
// nothing when no code can be read.
std::optional<QrReading> readQrCode(const QImage& image);

}  // namespace quil::test
