#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QPointF>

namespace quil {

// The easing curves and blends the instruments share.
namespace curves {

// The ease-in-out cubic curve: 4t³ up to the middle, mirrored after it (Qt's InOutCubic).
QEasingCurve easeInOutCubic();
// The standard ease-in-out curve: the cubic Bézier through (0.42, 0) and (0.58, 1).
QEasingCurve easeInOut();
// The standard ease-out curve: the cubic Bézier through (0, 0) and (0.58, 1).
QEasingCurve easeOut();

}  // namespace curves

// The colour `t` of the way from `from` to `to` (t clamped to 0..1), each channel and the alpha
// blended linearly.
QColor blendColors(const QColor& from, const QColor& to, double t);

}  // namespace quil
