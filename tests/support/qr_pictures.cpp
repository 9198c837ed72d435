/*
 * Draws QR codes from libqrencode's module matrix and can place several of them on a textured grey
 * background. Nothing is random, so the same arguments give the same picture.
 */
#include "tests/support/qr_pictures.h"

#include <QPainter>

#include <qrencode.h>

#include <memory>
#include <stdexcept>

namespace quil::test {

QImage qrCode(const QString& text, int module) {
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library pick the smallest symbol that fits. The deleter returns the code
    // to the library on each way out, exceptions included.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()),
                          0, QR_ECLEVEL_L),
        &QRcode_free);
    if (!code) {
        throw std::runtime_error("libqrencode could not encode the text");
    }
    const int quiet = 4;
    // The quiet zone counts on both sides: a 21-module code at 6 pixels is (21 + 8) * 6 = 174
    // pixels wide.
    const int side = (code->width + 2 * quiet) * module;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Only the lowest bit holds the colour; the others describe the module's role.
            if (code->data[y * code->width + x] & 1) {
                painter.fillRect((x + quiet) * module, (y + quiet) * module, module, module, Qt::black);
            }
        }
    }
    return image;
}

QImage cameraPicture(const std::vector<QString>& texts, int width, int height, int module) {
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(QColor(0x6b, 0x6e, 0x72));
    QPainter painter(&picture);
    // A desk's worth of soft shapes, so the decoder sees edges that are not a code.
    for (int i = 0; i < 12; ++i) {
        painter.fillRect(QRect((i * 97) % width, (i * 53) % height, 80 + i * 7, 40 + i * 3),
                         QColor(0x40 + i * 9, 0x48 + i * 7, 0x50 + i * 5));
    }
    // Also keeps the division below from having a zero divisor.
    if (texts.empty()) {
        return picture;
    }
    // Two codes on 1280 pixels get slots of 640; a 174-pixel code then starts at 233 and the
    // second at 873. A code wider than its slot spills over into its neighbours.
    const int slot = width / static_cast<int>(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const QImage code = qrCode(texts[i], module);
        const int x = static_cast<int>(i) * slot + (slot - code.width()) / 2;
        painter.drawImage(QPoint(x, (height - code.height()) / 2), code);
    }
    return picture;
}

}  // namespace quil::test
