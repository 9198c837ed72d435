/*
 * Flattens an image onto white, turns it into 8-bit grey and lets ZXing look for a QR code in it.
 */
#include "tests/support/qr_decode.h"

// Must come before the include: it makes ZXing return text as UTF-8 std::string.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <QPainter>

namespace quil::test {

std::optional<QrReading> readQrCode(const QImage& image) {
    QImage flat = image;
    // At a ratio of 2 the painter would draw the image at half size.
    flat.setDevicePixelRatio(1.0);
    QImage white(flat.size(), QImage::Format_RGB32);
    white.fill(Qt::white);
    {
        // The scope ends painting before the pixels are read.
        QPainter painter(&white);
        painter.drawImage(0, 0, flat);
    }
    const QImage gray = white.convertToFormat(QImage::Format_Grayscale8);
    // The view only points into the grey image, whose rows may be padded, hence the explicit
    // stride.
    const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                                static_cast<int>(gray.bytesPerLine()));
    const ZXing::Result result =
        ZXing::ReadBarcode(view, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
    if (!result.isValid()) {
        return std::nullopt;
    }
    return QrReading{.text = QString::fromStdString(result.text()),
                     .errorCorrection = QString::fromStdString(result.ecLevel())};
}

}  // namespace quil::test
