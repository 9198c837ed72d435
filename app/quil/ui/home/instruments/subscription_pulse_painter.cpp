/*
 * Turns a progress value, an origin and a source rectangle into one frame, keeping nothing from
 * frame to frame. The member paint reads the Motion and hands over to the static one, which cuts
 * the source out of the clip, fills the box with the backdrop and lays up to three rings over it.
 * blank and paint share drawsNothing, so they agree on when there is nothing to show.
 */
#include "app/quil/ui/home/instruments/subscription_pulse_painter.h"

#include "app/core/motion/curves.h"
#include "app/core/motion/motion.h"
#include "app/quil/ui/theme/quil_colors.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

namespace quil {

namespace {

using colors::withOpacity;

double unit(double value) {
    return std::clamp(value, 0.0, 1.0);
}

const QColor kTransparent = QColor(0, 0, 0, 0);

bool drawsNothing(QSizeF size, double v) {
    // The negated range also rejects a NaN progress.
    return !(v > 0 && v < 1) || size.width() <= 0 || size.height() <= 0;
}

}  // namespace

bool SubscriptionPulsePainter::blank(QSizeF size) const {
    return drawsNothing(size, m_inputs.progress ? m_inputs.progress->value() : 0.0);
}

bool SubscriptionPulsePainter::shouldRepaint(const SubscriptionPulsePainter& old) const {
    // Compares which Motion is used, not its value; the steps of a running wave do not show up
    // here.
    return m_inputs.progress != old.m_inputs.progress || m_inputs.origin != old.m_inputs.origin ||
           m_inputs.source != old.m_inputs.source;
}

void SubscriptionPulsePainter::paint(QPainter& painter, QSizeF size) const {
    paint(painter, size, m_inputs.progress ? m_inputs.progress->value() : 0.0, m_inputs.origin, m_inputs.source);
}

double SubscriptionPulsePainter::backdropOpacity(double v) {
    static const QEasingCurve ease = curves::easeInOut();
    // The ramps do not overlap: the first ends at 0.1 and the second begins at 0.82, so at least
    // one factor is 1. Progress 0.05 and progress 0.91 both put their ramp at its midpoint, for
    // about half the opacity.
    return ease.valueForProgress(unit(v / 0.1)) * ease.valueForProgress(unit((1 - v) / 0.18));
}

double SubscriptionPulsePainter::ringWidth(QSizeF size) {
    return std::clamp(0.17 * std::min(size.width(), size.height()), 42.0, 88.0);
}

void SubscriptionPulsePainter::paint(QPainter& painter, QSizeF size, double v, QPointF origin, const QRectF& source) {
    const double w = size.width();
    const double h = size.height();
    if (drawsNothing(size, v)) {
        return;
    }
    const QPointF centre(w * origin.x(), h * origin.y());
    const QRectF box(0, 0, w, h);
    const double backdrop = backdropOpacity(v);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The power button stays visible through the wave.
    QPainterPath open;
    // Under the odd-even rule a point inside both the box and the ellipse counts as outside, which
    // cuts the source's oval out of everything drawn below.
    open.addRect(box);
    open.addEllipse(source.adjusted(-1, -1, 1, 1));
    open.setFillRule(Qt::OddEvenFill);
    painter.setClipPath(open);

    QLinearGradient fade(box.topLeft(), box.bottomRight());
    fade.setColorAt(0.0, withOpacity(QColor::fromRgba(0xFF242123), backdrop));
    fade.setColorAt(0.5, withOpacity(QColor::fromRgba(0xFF08090B), backdrop));
    fade.setColorAt(1.0, withOpacity(QColor::fromRgba(0xFF151112), backdrop));
    painter.fillRect(box, fade);

    double reach = 0;
    for (const QPointF corner : {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()}) {
        reach = std::max(reach, std::hypot(corner.x() - centre.x(), corner.y() - centre.y()));
    }
    const double width = ringWidth(size);
    // At the end of its travel a ring's outer edge is a full ring width past the farthest corner,
    // so its inner edge has left the box too.
    const double travel = reach + width;
    const double base = std::min(std::abs(source.width()), std::abs(source.height()));
    for (int n = 2; n >= 0; --n) {
        // Ring 0 runs from progress 0.06 to 0.80 and ring 2 from 0.17 to 0.91. Counting n down
        // paints the leading ring last, on top.
        const double g = unit((v - 0.06 - 0.055 * n) / 0.74);
        if (g <= 0 || g >= 1) {
            continue;
        }
        const double radius = base / 2 + travel * g;
        // The rings have strengths 1, 0.73 and 0.46, and each fades out over the last fifth of its
        // travel.
        const double strength = backdrop * (1 - 0.27 * n) * unit((1 - g) / 0.2);
        // Where the band begins, as a share of the radius. A radius of 200 and a width of 50 give
        // 0.75, with the colour stops at 0.825, 0.925 and 0.97. While the radius is below the
        // width this is 0 and the ring is a disc.
        const double inner = unit(1 - width / radius);
        QRadialGradient ring(centre, radius);
        ring.setColorAt(0.0, kTransparent);
        ring.setColorAt(inner, kTransparent);
        ring.setColorAt(inner + 0.3 * (1 - inner), withOpacity(QColor::fromRgba(colors::kDeepRed), 0.5 * strength));
        ring.setColorAt(inner + 0.7 * (1 - inner), withOpacity(QColor::fromRgba(colors::kDeeperRed), 0.85 * strength));
        ring.setColorAt(inner + 0.88 * (1 - inner), withOpacity(QColor::fromRgba(colors::kAccent), 0.75 * strength));
        ring.setColorAt(1.0, kTransparent);
        painter.setBrush(ring);
        painter.drawEllipse(centre, radius, radius);
    }
    painter.restore();
}

}  // namespace quil
