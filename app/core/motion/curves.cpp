/*
 * Builds easing curves from Qt's own types and mixes colours channel by channel.
 */
#include "app/core/motion/curves.h"

#include <algorithm>

namespace quil {

namespace curves {

QEasingCurve easeInOutCubic() {
    return QEasingCurve(QEasingCurve::InOutCubic);
}

QEasingCurve easeInOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // Qt's spline starts at (0, 0); the arguments are the two control points and the end, which
    // must be (1, 1).
    curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return curve;
}

QEasingCurve easeOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return curve;
}

}  // namespace curves

QColor blendColors(const QColor& from, const QColor& to, double t) {
    t = std::clamp(t, 0.0, 1.0);
    // From 0.2 to 0.6 at t = 0.25 this gives 0.3.
    const auto mix = [t](float a, float b) { return a + (b - a) * static_cast<float>(t); };
    // Colours held as HSV or another spec are converted first, so like channels are mixed.
    const QColor a = from.toRgb();
    const QColor b = to.toRgb();
    return QColor::fromRgbF(mix(a.redF(), b.redF()), mix(a.greenF(), b.greenF()), mix(a.blueF(), b.blueF()),
                            mix(a.alphaF(), b.alphaF()));
}

}  // namespace quil
