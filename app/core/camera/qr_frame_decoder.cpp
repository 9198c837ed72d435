#include "app/core/camera/qr_frame_decoder.h"

// zxing-cpp 1.4 gives the text as UTF-8 only with this set (its UTF-16 form is the old default).
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

namespace quil {
namespace {

ZXing::DecodeHints qrHints() {
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    // A QR code is found in any orientation; turning the picture only helps linear codes.
    hints.setTryRotate(false);
    hints.setTryHarder(true);
    hints.setTryDownscale(true);
    return hints;
}

std::optional<QString> textOf(const ZXing::Result& result) {
    switch (result.contentType()) {
    case ZXing::ContentType::Binary:
    case ZXing::ContentType::UnknownECI:
        return std::nullopt;
    default:
        return QString::fromStdString(result.text());
    }
}

}  // namespace

QrFrameDecoder::QrFrameDecoder(QObject* parent) : QObject(parent) {
    m_pool.setMaxThreadCount(1);
}

QrFrameDecoder::~QrFrameDecoder() {
    m_pool.waitForDone();
}

QList<ScannedCode> QrFrameDecoder::decode(const QImage& picture) {
    if (picture.isNull()) {
        return {};
    }
    const QImage luminance = picture.convertToFormat(QImage::Format_Grayscale8);
    const ZXing::ImageView view(luminance.constBits(), luminance.width(), luminance.height(),
                                ZXing::ImageFormat::Lum, static_cast<int>(luminance.bytesPerLine()));
    QList<ScannedCode> codes;
    for (const ZXing::Result& result : ZXing::ReadBarcodes(view, qrHints())) {
        if (result.isValid()) {
            codes.push_back(ScannedCode{textOf(result)});
        }
    }
    return codes;
}

bool QrFrameDecoder::submit(QImage picture) {
    if (m_busy) {
        return false;
    }
    m_busy = true;
    m_pool.start([this, picture = std::move(picture)] {
        QList<ScannedCode> codes = decode(picture);
        // The destructor waits for this task, so the decoder is alive while the result is posted;
        // a result still queued when it goes is dropped with it.
        QMetaObject::invokeMethod(
            this,
            [this, codes = std::move(codes)] {
                m_busy = false;
                Q_EMIT decoded(codes);
            },
            Qt::QueuedConnection);
    });
    return true;
}

}  // namespace quil
