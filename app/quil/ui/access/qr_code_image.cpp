/*
 * Encodes a text as a QR symbol with libqrencode and paints it on a transparent image: the white
 * rounded card first, then the dark modules on top. Lengths are turned from logical into device
 * pixels up front, so the painting runs in device pixels and the ratio is attached to the finished
 * image.
 */
#include "app/quil/ui/access/qr_code_image.h"

#include <qrencode.h>

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <memory>

namespace quil {

namespace {

struct QrCodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

QImage qrCodeImage(const QString& text, const QrCodeLook& look, double pixelRatio) {
    const QByteArray bytes = text.toUtf8();
    const std::unique_ptr<QRcode, QrCodeFree> code(
        QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()),
                          0, QR_ECLEVEL_L));
    if (!code) {
        return {};
    }
    const int pixels = static_cast<int>(std::lround(look.side * pixelRatio));
    const double zone = look.quietZone * pixelRatio;
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(0, 0, pixels, pixels), look.cornerRadius * pixelRatio, look.cornerRadius * pixelRatio);
    painter.fillPath(card, Qt::white);

    painter.setRenderHint(QPainter::Antialiasing, false);
    const int modules = code->width;
    const double module = (pixels - 2.0 * zone) / modules;
    // Neighbouring modules share one rounded edge, so rounding leaves no gap or overlap between
    // them. With side 224, zone 14, ratio 1 and 25 modules a module is 7.84 wide; the edges fall
    // at 14, 22, 30, 38 and 45, giving widths 8, 8, 8 and 7.
    const auto edge = [&](int index) { return static_cast<int>(std::lround(zone + index * module)); };
    for (int row = 0; row < modules; ++row) {
        for (int column = 0; column < modules; ++column) {
            // The lowest bit of each byte is the module's colour (1 is dark).
            if (code->data[row * modules + column] & 1) {
                const int left = edge(column);
                const int top = edge(row);
                painter.fillRect(left, top, edge(column + 1) - left, edge(row + 1) - top, Qt::black);
            }
        }
    }
    painter.end();
    // Set after painting, because a painter opened on an image with a ratio would scale the device
    // coordinates used above once more.
    image.setDevicePixelRatio(pixelRatio);
    return image;
}

}  // namespace quil
