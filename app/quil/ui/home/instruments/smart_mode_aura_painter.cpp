/*
 * Turns a sweep progress and an ambience phase into a list of coloured ellipses, and draws that
 * list in one of two ways. lobes() holds all the geometry and colour; paintLobes renders it with
 * gradients through a QPainter, while fillLobes computes the same falloff per pixel into an image.
 * Because both read the same list in the same order, a change to a lobe reaches both. A change to
 * the falloff formula, however, has to be made in paintLobe and fillLobes alike, and a wider lobe
 * also needs kWidestLobe raised, since lobeBands relies on it.
 */
#include "app/quil/ui/home/instruments/smart_mode_aura_painter.h"

#include "app/core/motion/curves.h"
#include "app/core/motion/motion.h"
#include "app/quil/ui/theme/quil_colors.h"

#include <QImage>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quil {

namespace {

constexpr double kPi = std::numbers::pi;
// The lobes' horizontal radii as shares of the lobe size: the two breathing ones at their widest
// (1.18 + 0.1, 1.02 + 0.1) and the sweep's.
constexpr double kWidestLobe = 1.28;

// Grows with the width until the cap takes over at 406.25: a width of 390 gives 124.8, a width of
// 500 gives 130.
double lobeSize(double width) {
    return std::min(0.32 * width, 130.0);
}

double valueOf(const Motion* motion) {
    return motion ? motion->value() : 0.0;
}

}  // namespace

// Compares the motions' addresses, not their values. A motion that advances makes no difference
// here, so the owner has to request repaints from its changed signal.
bool SmartModeAuraPainter::shouldRepaint(const SmartModeAuraPainter& old) const {
    return m_inputs.active != old.m_inputs.active || m_inputs.activation != old.m_inputs.activation ||
           m_inputs.ambience != old.m_inputs.ambience;
}

void SmartModeAuraPainter::paint(QPainter& painter, QSizeF size) const {
    paint(painter, size, m_inputs.active, valueOf(m_inputs.activation), valueOf(m_inputs.ambience));
}

void SmartModeAuraPainter::paint(QPainter& painter, QSizeF size, bool active, double activation, double ambience) {
    if (!active || size.width() <= 0 || size.height() <= 0) {
        return;
    }
    painter.save();
    painter.setClipRect(QRectF(QPointF(0, 0), size), Qt::IntersectClip);
    paintLobes(painter, size, active, activation, ambience);
    painter.restore();
}

std::vector<SmartModeAuraPainter::Lobe> SmartModeAuraPainter::lobes(QSizeF size, bool active, double activation,
                                                                  double ambience) {
    const double w = size.width();
    const double h = size.height();
    if (!active || w <= 0 || h <= 0) {
        return {};
    }
    // Rises from 0 to 1 at the middle of the sweep and falls back: progress 0.25 gives 0.5 and 0.5
    // gives 1. The bright lobe therefore fades in and out instead of popping at either end.
    const double pulse = std::pow(std::sin(kPi * activation), 2);
    // One ambience cycle is a full turn, so the sines below have the same values at 0 and 1 and
    // the loop has no jump.
    const double phase = 2 * kPi * ambience;
    const double lobe = lobeSize(w);
    const QColor violet = QColor::fromRgba(colors::kSmartViolet);
    std::vector<Lobe> all;
    // The right edge runs 3π/4 ahead of the left, so the two sides do not breathe in step.
    for (const auto& [x, theta] : {std::pair{0.0, phase}, std::pair{w, phase + 3 * kPi / 4}}) {
        const QColor hue = blendColors(violet, QColor::fromRgba(0xFFB56BFF), 0.5 + 0.5 * std::sin(theta + 0.3 * kPi));
        // The upper lobe's centre moves between 0.12 and 0.28 of the height. Its opacity stays
        // between 0.115 and 0.165, plus up to 0.12 from the sweep.
        all.push_back({QPointF(x, (0.2 + 0.08 * std::sin(theta)) * h),
                       QSizeF((1.18 + 0.1 * std::sin(theta)) * lobe, 0.76 * h),
                       colors::withOpacity(hue, 0.14 + 0.025 * std::cos(theta) + 0.12 * pulse)});
        // The minus signs set the lower lobe against the upper one: while the upper moves down and
        // widens, this one moves up and narrows. It ignores the sweep's pulse.
        all.push_back({QPointF(x, (0.86 - 0.07 * std::sin(theta)) * h),
                       QSizeF((1.02 - 0.1 * std::sin(theta)) * lobe, 0.64 * h),
                       colors::withOpacity(blendColors(hue, QColor::fromRgba(0xFFD6B2FF), 0.22),
                                           0.12 + 0.025 * std::cos(theta))});
        if (pulse > 0) {
            // The centre travels from the bottom edge at progress 0 to the top at 1. Its width
            // factor of 1.12 stays below kWidestLobe, as the bands require.
            all.push_back({QPointF(x, (1 - activation) * h), QSizeF(1.12 * lobe, 0.21 * h),
                           colors::withOpacity(QColor::fromRgba(0xFFDBC0FF), 0.16 * pulse)});
        }
    }
    return all;
}

void SmartModeAuraPainter::paintLobes(QPainter& painter, QSizeF size, bool active, double activation, double ambience) {
    painter.save();
    // Every lobe fades to nothing at its rim, so anti-aliasing its edge changes no pixel; without
    // it the engine fills a row in one span and keeps small fills on this thread.
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (const Lobe& lobe : lobes(size, active, activation, ambience)) {
        paintLobe(painter, lobe.centre, lobe.radii, lobe.color);
    }
    painter.restore();
}

void SmartModeAuraPainter::fillLobes(QImage& image, QPointF origin, double step, QSizeF size, bool active,
                                     double activation, double ambience) {
    image.fill(Qt::transparent);
    // The rows are written below as raw QRgb values, which fits this pixel format. With another
    // format or a step that is not positive, the image is left just cleared.
    if (image.format() != QImage::Format_ARGB32_Premultiplied || step <= 0) {
        return;
    }
    struct Term {
        double cx, cy, rx, ry;
        double r, g, b, a;  // the centre's colour, not premultiplied; alpha 0 to 1
    };
    std::vector<Term> terms;
    for (const Lobe& lobe : lobes(size, active, activation, ambience)) {
        if (lobe.radii.width() > 0 && lobe.radii.height() > 0) {
            terms.push_back({lobe.centre.x(), lobe.centre.y(), lobe.radii.width(), lobe.radii.height(),
                             lobe.color.redF() * 255.0, lobe.color.greenF() * 255.0, lobe.color.blueF() * 255.0,
                             lobe.color.alphaF()});
        }
    }
    if (terms.empty()) {
        return;
    }
    for (int j = 0; j < image.height(); ++j) {
        // Samples at the pixel's centre: with a step of 2, row 0 stands for the point 1 below the
        // origin.
        const double y = origin.y() + (j + 0.5) * step;
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(j));
        for (int i = 0; i < image.width(); ++i) {
            const double x = origin.x() + (i + 0.5) * step;
            // Premultiplied, 0 to 255, composed one lobe over the other.
            double r = 0, g = 0, b = 0, a = 0;
            for (const Term& t : terms) {
                const double dx = (x - t.cx) / t.rx;
                const double dy = (y - t.cy) / t.ry;
                const double squared = dx * dx + dy * dy;
                // Beyond the rim the falloff formula would rise again: at u = 1.2 it gives 0.136,
                // not 0. Points outside the ellipse must therefore be skipped.
                if (squared >= 1.0) {
                    continue;
                }
                const double u = std::sqrt(squared);
                const double alpha = t.a * (1 - (3 * u * u - 2 * u * u * u));
                // Source-over blending, so the order of the terms matters. An alpha of 0.2 over an
                // earlier 0.1 gives a = 51 + 25.5 · 0.8 = 71.4, stored as 71.
                const double keep = 1.0 - alpha;
                r = t.r * alpha + r * keep;
                g = t.g * alpha + g * keep;
                b = t.b * alpha + b * keep;
                a = 255.0 * alpha + a * keep;
            }
            // The colour channels carry the same weights as alpha, so none ends up above it, as
            // premultiplied pixels require.
            row[i] = qRgba(static_cast<int>(r + 0.5), static_cast<int>(g + 0.5), static_cast<int>(b + 0.5),
                           static_cast<int>(a + 0.5));
        }
    }
}

std::array<QRectF, 2> SmartModeAuraPainter::lobeBands(QSizeF size) {
    const double w = std::max(0.0, size.width());
    const double h = std::max(0.0, size.height());
    // Every lobe is centred on an edge; antialiasing may touch one more pixel.
    const double reach = std::min(w, std::ceil(kWidestLobe * lobeSize(w)) + 1);
    return {QRectF(0, 0, reach, h), QRectF(w - reach, 0, reach, h)};
}

void SmartModeAuraPainter::paintLobe(QPainter& painter, QPointF centre, QSizeF radii, const QColor& color) {
    if (radii.width() <= 0 || radii.height() <= 0) {
        return;
    }
    // A unit circle scaled to the ellipse, so the falloff follows the ellipse's own rim.
    QRadialGradient falloff(QPointF(0, 0), 1.0);
    constexpr int kStops = 25;
    for (int i = 0; i < kStops; ++i) {
        // Dividing by kStops - 1 puts the first stop at the centre and the last exactly on the
        // rim, where alpha is 0. Stop 12 lies at u = 0.5 with half the alpha.
        const double u = static_cast<double>(i) / (kStops - 1);
        QColor stop = color;
        stop.setAlphaF(static_cast<float>(color.alphaF() * (1 - (3 * u * u - 2 * u * u * u))));
        falloff.setColorAt(u, stop);
    }
    painter.save();
    // Translating before scaling keeps the centre in box coordinates; the other way round, it
    // would be multiplied by the radii.
    painter.translate(centre);
    painter.scale(radii.width(), radii.height());
    // A pen's outline would be stretched by the same scale as the circle.
    painter.setPen(Qt::NoPen);
    painter.setBrush(falloff);
    painter.drawEllipse(QPointF(0, 0), 1.0, 1.0);
    painter.restore();
}

}  // namespace quil
