/*
 * Splits fills and image copies into horizontal strips of a bounded number of rows. Both functions
 * take their strip height from stripRows and shorten the last strip to what is left.
 */
#include "app/core/view/raster_strips.h"

#include <QPaintDevice>

#include <algorithm>
#include <cmath>

namespace quil {

namespace {

// Logical rows per strip on the painter's device.
int stripRows(const QPainter& painter) {
    const double ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    // Rounding the ratio up keeps a strip within the limit: at 1.5 it is 24 / 2 = 12 logical rows,
    // or 18 device rows. The minimum of 1 keeps the callers' loops advancing.
    return std::max(1, static_cast<int>(kStripRows / std::ceil(std::max(1.0, ratio))));
}

}  // namespace

void fillInStrips(QPainter& painter, const QRectF& area, const QBrush& brush) {
    const int rows = stripRows(painter);
    for (double top = area.top(); top < area.bottom(); top += rows) {
        painter.fillRect(QRectF(area.left(), top, area.width(), std::min<double>(rows, area.bottom() - top)), brush);
    }
}

void drawImageInStrips(QPainter& painter, QPoint target, const QImage& image, const QRect& source) {
    const double ratio = image.devicePixelRatio();
    const int rows = std::max(1, static_cast<int>(std::floor(stripRows(painter) * ratio)));
    for (int top = source.top(); top <= source.bottom(); top += rows) {
        // QRect's bottom is the last row itself, hence the + 1.
        const QRect strip(source.left(), top, source.width(), std::min(rows, source.bottom() + 1 - top));
        // The offset stays fractional, so a strip starts exactly where the previous one ended.
        const QPointF at(target.x(), target.y() + (top - source.top()) / ratio);
        painter.drawImage(at, image, strip);
    }
}

}  // namespace quil
