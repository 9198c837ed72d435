/*
 * Paints a pill-shaped switch from a box size, a selection progress and a flow phase, holding no
 * drawing state between calls. The full paint lays down the track, then the flow clipped to its
 * area, then the knob, and the order matters because each part covers the one before. The three
 * parts are also callable singly, so a caller can cache track and knob and redraw just the flow.
 * All of them take their geometry from the same track rectangle and knob centre, which keeps
 * separately drawn parts aligned.
 */
#include "app/quil/ui/home/instruments/smart_vpn_switch_painter.h"

#include "app/core/motion/curves.h"
#include "app/core/motion/motion.h"
#include "app/core/view/raster_strips.h"
#include "app/quil/ui/theme/quil_colors.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRegion>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quil {

namespace {

using colors::withOpacity;

constexpr double kTrackRadius = 24.0;
constexpr double kKnobRadius = 20.0;

QColor blend(QRgb off, QRgb on, double s) {
    return blendColors(QColor::fromRgba(off), QColor::fromRgba(on), s);
}

QPainterPath roundedRect(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

double valueOf(const Motion* motion) {
    return motion ? motion->value() : 0.0;
}

}  // namespace

// Compares the motion pointers, not their values: a frame of the same motion gives false here, and
// the layer repaints for it through its own connections to the motions.
bool SmartVpnSwitchPainter::shouldRepaint(const SmartVpnSwitchPainter& old) const {
    return m_inputs.selection != old.m_inputs.selection || m_inputs.flow != old.m_inputs.flow ||
           m_inputs.enabled != old.m_inputs.enabled || m_inputs.focused != old.m_inputs.focused;
}

void SmartVpnSwitchPainter::paint(QPainter& painter, QSizeF size) const {
    paint(painter, size, valueOf(m_inputs.selection), valueOf(m_inputs.flow), m_inputs.enabled, m_inputs.focused);
}

void SmartVpnSwitchPainter::paint(QPainter& painter, QSizeF size, double s, double f, bool enabled, bool focused) {
    paintTrack(painter, size, s, enabled);
    // The sheen and the waves flow through the track around the knob, never over it.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(flowArea(size, s), Qt::IntersectClip);
    paintFlow(painter, size, s, f, enabled);
    // Drops the clip before the knob is drawn; the flow's area leaves the knob's circle out, so a
    // clip still in force would hide the knob.
    painter.restore();
    paintKnob(painter, size, s, enabled, focused);
}

namespace {

// The height is fixed at 48 and only the width follows the box: 112 wide gives x from 2 to 110, y
// from 3 to 51, centred on (56, 27).
QRectF trackOf(QSizeF size) {
    return {QPointF(2, 3), QPointF(size.width() - 2, 51)};
}

// In a box 112 wide the centre runs from x = 26 (off) to 86 (on), which leaves 4 between the knob
// and the track's end at both stops.
QPointF knobCentre(QSizeF size, double s) {
    return {26 + (size.width() - 52) * s, trackOf(size).center().y()};
}

}  // namespace

void SmartVpnSwitchPainter::paintTrack(QPainter& painter, QSizeF size, double s, bool enabled) {
    const double e = enabled ? 1.0 : kDisabledOpacity;
    const QRectF track = trackOf(size);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    painter.setBrush(withOpacity(QColor::fromRgba(colors::kSmartViolet), 0.13 * s * e));
    // The halo reaches 2 beyond the track and fades in with the selection, so at progress 0 it is
    // fully transparent.
    painter.drawPath(roundedRect(track.adjusted(-2, -2, 2, 2), kTrackRadius + 2));

    QLinearGradient fill(track.bottomLeft(), track.topRight());
    fill.setColorAt(0.0, withOpacity(blend(0xFF29292B, 0xFF4C173C, s), e));
    fill.setColorAt(0.5, withOpacity(blend(0xFF343437, 0xFF9747FF, s), e));
    fill.setColorAt(1.0, withOpacity(blend(0xFF29292B, 0xFFBD7BFF, s), e));
    painter.setBrush(fill);
    painter.drawPath(roundedRect(track, kTrackRadius));

    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(withOpacity(blend(0xFF4A4A4D, 0xFFD4B2FF, s), (0.5 + 0.3 * s) * e), 1.0));
    // Inset by half the pen's width so that the 1 wide edge stays within the track's outline.
    painter.drawPath(roundedRect(track.adjusted(0.5, 0.5, -0.5, -0.5), kTrackRadius - 0.5));
    painter.restore();
}

QRegion SmartVpnSwitchPainter::trackInside(QSizeF size) {
    const QRectF track = trackOf(size);
    if (track.width() <= 0 || track.height() <= 0) {
        return {};
    }
    // For the usual track of 108 × 48 this is 24, so the core shrinks to the segment from (26, 27)
    // to (86, 27), and a point is inside when it lies within 24 of it.
    const double r = std::min({kTrackRadius, track.width() / 2, track.height() / 2});
    const QRectF core = track.adjusted(r, r, -r, -r);
    const auto inside = [&](double x, double y) {
        const double dx = x - std::clamp(x, core.left(), core.right());
        const double dy = y - std::clamp(y, core.top(), core.bottom());
        return dx * dx + dy * dy <= r * r;
    };
    QRegion region;
    for (int y = static_cast<int>(std::ceil(track.top())); y + 1 <= track.bottom(); ++y) {
        // The track is convex: a row's whole pixels are one run, and a pixel is whole when its
        // four corners are inside.
        int first = -1;
        int last = -1;
        for (int x = static_cast<int>(std::ceil(track.left())); x + 1 <= track.right(); ++x) {
            if (inside(x, y) && inside(x + 1, y) && inside(x, y + 1) && inside(x + 1, y + 1)) {
                first = first < 0 ? x : first;
                last = x;
            }
        }
        if (first >= 0) {
            // Columns are inclusive, hence the + 1. The top row, y = 3, has first = 26 and last =
            // 85, a run of 60 pixels.
            region += QRect(first, y, last - first + 1, 1);
        }
    }
    return region;
}

QPainterPath SmartVpnSwitchPainter::flowArea(QSizeF size, double s) {
    QPainterPath inside;
    inside.addRegion(trackInside(size));
    inside.addEllipse(knobCentre(size, s), kKnobRadius, kKnobRadius);
    // Odd-even filling turns the overlap into a hole. This relies on the knob lying wholly within
    // the region; any part outside it would be added instead of cut out.
    inside.setFillRule(Qt::OddEvenFill);
    return inside;
}

void SmartVpnSwitchPainter::paintFlow(QPainter& painter, QSizeF size, double s, double f, bool enabled) {
    const double w = size.width();
    const double e = enabled ? 1.0 : kDisabledOpacity;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The band is 64 wide and crosses from left to right: in a box of 112 its left edge is at -54
    // for phase 0, 24 (centred) for 0.5 and 102 for 1.
    const QRectF sheen(f * (w + 44) - 54, 3, 64, 48);
    const double turn = -0.35;
    const QPointF half(32 * std::cos(turn), 32 * std::sin(turn));
    QLinearGradient sheenFill(sheen.center() - half, sheen.center() + half);
    sheenFill.setColorAt(0.0, withOpacity(Qt::white, 0.0));
    sheenFill.setColorAt(0.5, withOpacity(Qt::white, 0.16 * s * e));
    sheenFill.setColorAt(1.0, withOpacity(Qt::white, 0.0));
    painter.setPen(Qt::NoPen);
    fillInStrips(painter, sheen, sheenFill);

    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(withOpacity(QColor::fromRgba(0xFFEEDFFF), 0.25 * s * e), 0.7));
    for (int k = 0; k < 2; ++k) {
        QPolygonF wave;
        for (int x = 0; x <= 112; x += 4) {
            // The phase enters as a whole turn, so the waves at 1 match those at 0 and the cycle
            // repeats without a jump. They swing by 3 around y = 23 and 31, the second one radian
            // ahead.
            wave << QPointF(x, 23 + 8 * k + 3 * std::sin(x / 22.0 - 2 * std::numbers::pi * f + k));
        }
        painter.drawPolyline(wave);
    }
    painter.restore();
}

void SmartVpnSwitchPainter::paintKnob(QPainter& painter, QSizeF size, double s, bool enabled, bool focused) {
    const double e = enabled ? 1.0 : kDisabledOpacity;
    const QRectF track = trackOf(size);
    const QPointF knob = knobCentre(size, s);
    const QRectF knobBox(knob - QPointF(kKnobRadius, kKnobRadius), QSizeF(2 * kKnobRadius, 2 * kKnobRadius));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(Qt::black, 0.2 * e));
    painter.drawEllipse(knob + QPointF(0, 1.5), kKnobRadius + 1, kKnobRadius + 1);

    // The highlight sits 7 left of and 9 above the knob's centre and moves with it, so the shading
    // looks the same at every position.
    const QPointF light(knob.x() - 0.35 * kKnobRadius, knob.y() - 0.45 * kKnobRadius);
    QRadialGradient knobFill(light, 1.05 * knobBox.width());
    knobFill.setColorAt(0.0, withOpacity(Qt::white, e));
    knobFill.setColorAt(0.5, withOpacity(blend(0xFFF2F2F3, 0xFFF2E7FF, s), e));
    knobFill.setColorAt(1.0, withOpacity(blend(0xFFE4E4E6, 0xFFD4B2FF, s), e));
    painter.setBrush(knobFill);
    painter.drawEllipse(knob, kKnobRadius, kKnobRadius);

    if (focused) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor::fromRgba(colors::kText), 2.0));
        // A pen 2 wide, centred 1 outside the track, covers the 2 just beyond its edge and so ends
        // at the box's left and right sides.
        painter.drawPath(roundedRect(track.adjusted(-1, -1, 1, 1), kTrackRadius + 1));
    }
    painter.restore();
}

}  // namespace quil
