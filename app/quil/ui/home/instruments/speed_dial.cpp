/*
 * Paints a round face with two arc gauges, keeping nothing between calls but the two optional
 * speeds. Drawing goes from back to front: the face and its outlines, then for each gauge the grey
 * track, the coloured share that fill works out, the ticks and the labels. Angles are radians with
 * y pointing down throughout, and arc alone turns them into Qt's degrees. Apart from the thin
 * pens, lengths derive from the width, so the height only moves the centre.
 */
#include "app/quil/ui/home/instruments/speed_dial.h"

#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_fonts.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quil {

namespace {

constexpr double kPi = std::numbers::pi;
// The labels are laid out at this size and scaled to theirs, which need not be a whole pixel.
constexpr int kLabelLayoutSize = 100;

struct Gauge {
    // Radians, clockwise from the positive x axis with y pointing down.
    double start;
    double sweep;
    QRgb value;
};

// Starts at 135°, the lower left, and runs clockwise through 135° to 270°, the top.
constexpr Gauge kDownload{3 * kPi / 4, 3 * kPi / 4, colors::kAccent};
// Starts at 45°, the lower right. The negative sweep runs anticlockwise to -90°, the same point as
// 270°, so both gauges end at the top.
constexpr Gauge kUpload{kPi / 4, -3 * kPi / 4, 0xFFD4D8DF};

QPointF onCircle(QPointF centre, double radius, double angle) {
    return {centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle)};
}

// The arc of `radius` about `centre` from `start` through `sweep` (clockwise radians, y down).
QPainterPath arc(QPointF centre, double radius, double start, double sweep) {
    const QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    constexpr double kDegrees = 180.0 / kPi;
    // Qt counts degrees the other way round.
    QPainterPath path;
    // Without this move the path would begin at the origin and arcTo would draw a line from there
    // to the arc.
    path.arcMoveTo(box, -start * kDegrees);
    path.arcTo(box, -start * kDegrees, -sweep * kDegrees);
    return path;
}

void drawLabel(QPainter& painter, const QString& text, QPointF centre, double size) {
    QFont font(QString::fromLatin1(QuilFonts::kFamily));
    font.setPixelSize(kLabelLayoutSize);
    const QFontMetricsF metrics(font);
    painter.save();
    painter.translate(centre);
    painter.scale(size / kLabelLayoutSize, size / kLabelLayoutSize);
    painter.setFont(font);
    const double width = metrics.horizontalAdvance(text);
    // drawText takes the left end of the baseline. With an ascent of 90 and a descent of 30 the
    // baseline lies at 30, so the text spans -60 to 60 about the centre.
    painter.drawText(QPointF(-width / 2, (metrics.ascent() - metrics.descent()) / 2), text);
    painter.restore();
}

}  // namespace

double SpeedDial::fill(double mbps) {
    // The negated comparison also catches NaN, which a plain `mbps <= 0` would let through to the
    // logarithm.
    if (!(mbps > 0)) {
        return 0.0;
    }
    return std::clamp(std::log10(mbps + 1) / 3, 0.0, 1.0);
}

void SpeedDial::paint(QPainter& painter, QSizeF size) const {
    const double w = size.width();
    if (w <= 0) {
        return;
    }
    const QPointF centre(w / 2, size.height() / 2);
    const double radius = 0.46 * w;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    QRadialGradient face(centre, radius);
    face.setColorAt(0.0, QColor::fromRgba(0xFF292626));
    face.setColorAt(1.0, QColor::fromRgba(0xFF151518));
    painter.setPen(Qt::NoPen);
    painter.setBrush(face);
    painter.drawEllipse(centre, radius, radius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor::fromRgba(0xFF433737), 0));
    painter.drawEllipse(centre, radius, radius);
    painter.setPen(QPen(QColor::fromRgba(0xFF343030), 0));
    painter.drawEllipse(centre, 0.61 * radius, 0.61 * radius);

    const double band = 0.025 * w;
    for (const auto& [gauge, speed] : {std::pair{kDownload, m_downloadMbps}, std::pair{kUpload, m_uploadMbps}}) {
        painter.setPen(QPen(QColor::fromRgba(0xFF383232), band, Qt::SolidLine, Qt::RoundCap));
        painter.drawPath(arc(centre, 0.91 * radius, gauge.start, gauge.sweep));
        if (speed && *speed > 0) {
            painter.setPen(QPen(QColor::fromRgba(gauge.value), band, Qt::SolidLine, Qt::RoundCap));
            // The upload's negative sweep stays negative after scaling, so its share too grows
            // from the lower end.
            painter.drawPath(arc(centre, 0.91 * radius, gauge.start, fill(*speed) * gauge.sweep));
        }
        painter.setPen(QPen(QColor::fromRgba(0xFF938787), 1.0));
        for (int j = 0; j <= 24; ++j) {
            // The 25 ticks bound 24 steps. Ticks 0, 8, 16 and 24 are longer and fall on the thirds
            // of the sweep, where the three labels sit at the first three.
            const double angle = gauge.start + gauge.sweep * j / 24.0;
            const double outer = j % 8 == 0 ? 0.85 : 0.82;
            painter.drawLine(onCircle(centre, 0.78 * radius, angle), onCircle(centre, outer * radius, angle));
        }
        painter.setPen(QColor::fromRgba(colors::kSecondaryText));
        const char* marks[] = {"0", "10", "100"};
        for (int k = 0; k < 3; ++k) {
            drawLabel(painter, QString::fromLatin1(marks[k]), onCircle(centre, 0.69 * radius, gauge.start + gauge.sweep * k / 3.0),
                      0.028 * w);
        }
    }
    painter.restore();
}

}  // namespace quil
