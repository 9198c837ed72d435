/*
 * Paints one frame of the flash from a progress and a colour. The member paint and blank read the
 * progress from the motion, and both the drawing and blank use one test for an empty frame, so a
 * widget hidden by blank loses nothing that would have been drawn.
 */
#include "app/quil/ui/home/instruments/connection_edge_glow_painter.h"

#include "app/core/motion/motion.h"
#include "app/quil/ui/theme/quil_colors.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quil {

bool ConnectionEdgeGlowPainter::shouldRepaint(const ConnectionEdgeGlowPainter& old) const {
    // Compares the motion's address, not its value, so a running flash is not noticed here;
    // whoever shows it must repaint on the motion's changes.
    return m_inputs.progress != old.m_inputs.progress || m_inputs.color != old.m_inputs.color;
}

void ConnectionEdgeGlowPainter::paint(QPainter& painter, QSizeF size) const {
    paint(painter, size, m_inputs.progress ? m_inputs.progress->value() : 0.0, m_inputs.color);
}

double ConnectionEdgeGlowPainter::intensity(double progress) {
    // A progress of 0.25 gives 0.5, 0.5 gives the peak of 1, and 0.75 is back at 0.5.
    return std::pow(std::sin(std::numbers::pi * std::clamp(progress, 0.0, 1.0)), 2);
}

double ConnectionEdgeGlowPainter::cornerRadius(QSizeF size) {
    // A 400 × 800 box gives 36; from a shorter side of about 444 the cap of 40 holds.
    return std::min(0.09 * std::min(size.width(), size.height()), 40.0);
}

double ConnectionEdgeGlowPainter::bandDepth(QSizeF size) {
    // A 400 × 800 box gives 112; a shorter side of 600 would give 168 and is held at 150.
    return std::min(0.28 * std::min(size.width(), size.height()), 150.0);
}

namespace {

bool drawsNothing(QSizeF size, double progress) {
    // Written as a negated range so that a progress that is not a number also draws nothing.
    return !(progress > 0 && progress < 1) || size.width() <= 0 || size.height() <= 0;
}

}  // namespace

bool ConnectionEdgeGlowPainter::blank(QSizeF size) const {
    return drawsNothing(size, m_inputs.progress ? m_inputs.progress->value() : 0.0);
}

void ConnectionEdgeGlowPainter::paint(QPainter& painter, QSizeF size, double progress, const QColor& color) {
    const double w = size.width();
    const double h = size.height();
    if (drawsNothing(size, progress)) {
        return;
    }
    const double strength = intensity(progress);
    const double radius = cornerRadius(size);
    const double depth = bandDepth(size);
    const QRectF box(0, 0, w, h);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QPainterPath clip;
    clip.addRoundedRect(box, radius, radius);
    // Cuts the square bands to the rounded corners.
    painter.setClipPath(clip);
    const struct {
        QRectF band;
        QPointF from;
        QPointF to;
    } bands[] = {
        {QRectF(0, 0, w, depth), {0, 0}, {0, depth}},
        {QRectF(0, h - depth, w, depth), {0, h}, {0, h - depth}},
        {QRectF(0, 0, depth, h), {0, 0}, {depth, 0}},
        {QRectF(w - depth, 0, depth, h), {w, 0}, {w - depth, 0}},
    };
    // Neighbouring bands overlap in the corners, where their light adds up.
    for (const auto& band : bands) {
        QLinearGradient fade(band.from, band.to);
        fade.setColorAt(0.0, colors::withOpacity(color, 0.36 * strength));
        fade.setColorAt(0.28, colors::withOpacity(color, 0.16 * strength));
        fade.setColorAt(0.6, colors::withOpacity(color, 0.04 * strength));
        fade.setColorAt(1.0, colors::withOpacity(color, 0.0));
        painter.fillRect(band.band, fade);
    }
    painter.setClipping(false);

    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(colors::withOpacity(color, 0.22 * strength), 0.9));
    painter.drawRoundedRect(box.adjusted(2, 2, -2, -2), radius, radius);
    painter.restore();
}

}  // namespace quil
