#pragma once

#include <QBrush>
#include <QImage>
#include <QPainter>
#include <QRect>

namespace quil {

// Qt's raster engine hands every fill of 96 spans or more (a span is a run of one row, and an
// anti-aliased edge adds one or two a row) to its global thread pool. For the small areas an
// animation frame repaints, waking the pool's threads costs several times the fill itself, and
// more on a busy machine (a 167 × 760 gradient: 0.45 ms of CPU and 27 context switches in one
// fill, 0.14 ms and none in strips). Painting that runs on every frame of an animation goes
// through these: at most kStripRows device rows per call, which even an anti-aliased rectangle
// fills on the calling thread.
inline constexpr int kStripRows = 24;

// Fills `area` (logical coordinates of the painter) with `brush`, strip by strip.
void fillInStrips(QPainter& painter, const QRectF& area, const QBrush& brush);

// Draws the part `source` of `image` (in the image's device pixels) with its top left at
// `target`, untransformed, strip by strip.
void drawImageInStrips(QPainter& painter, QPoint target, const QImage& image, const QRect& source);

}  // namespace quil
