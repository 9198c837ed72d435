/*
 * Paints whatever picture the scanner holds at paint time; the scanner's signals only schedule the
 * repaint, and a scanner that is gone leaves the widget blank.
 */
#include "app/core/camera/camera_preview.h"

#include "app/core/camera/barcode_scanner.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace quil {

CameraPreview::CameraPreview(BarcodeScanner* scanner, QWidget* parent) : QWidget(parent), m_scanner(scanner) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (scanner) {
        connect(scanner, &BarcodeScanner::pictureChanged, this, qOverload<>(&QWidget::update));
        // Stopping or failing clears the picture without a pictureChanged, so this signal is what
        // erases the last frame.
        connect(scanner, &BarcodeScanner::stateChanged, this, qOverload<>(&QWidget::update));
    }
}

QRectF CameraPreview::coverRect(QSizeF pictureSize, QSizeF area) {
    if (pictureSize.isEmpty() || area.isEmpty()) {
        return {};
    }
    // The larger ratio covers both sides: a 640x480 picture in a 300x300 area scales by max(0.469,
    // 0.625) = 0.625 to 400x300 and lands at x = -50, y = 0.
    const double scale = std::max(area.width() / pictureSize.width(), area.height() / pictureSize.height());
    const QSizeF scaled = pictureSize * scale;
    return {QPointF((area.width() - scaled.width()) / 2, (area.height() - scaled.height()) / 2), scaled};
}

void CameraPreview::setCornerRadius(double radius) {
    m_cornerRadius = radius;
    update();
}

void CameraPreview::paintEvent(QPaintEvent*) {
    if (!m_scanner || m_scanner->picture().isNull()) {
        return;
    }
    const QImage& picture = m_scanner->picture();
    QPainter painter(this);
    painter.setRenderHints(QPainter::SmoothPixmapTransform | QPainter::Antialiasing);
    if (m_cornerRadius > 0) {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), m_cornerRadius, m_cornerRadius);
        painter.setClipPath(clip);
    }
    painter.drawImage(coverRect(picture.size(), size()), picture);
}

}  // namespace quil
