/*
 * Turns a timer label into positioned glyphs and paints it at rest or partway through a roll. The
 * box, the character pieces and the drawing all take their geometry from layout(), so a reported
 * size matches what is painted. paint() reads the progress once, then draws a single label at
 * either end of the roll, or the still characters followed by the leaving and the entering digits.
 * No layout is kept between calls, so each frame lays its text out again.
 */
#include "app/quil/ui/session_timer/rolling_timer_painter.h"

#include "app/core/motion/curves.h"
#include "app/core/motion/motion.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quil {

namespace {

// Room on each side, in logical pixels, for glyph edges that reach past the box; without it the
// temporary image in paint() would cut them off.
constexpr double kLayerMargin = 2.0;

// How visible a leaving (or entering) piece is at eased progress `t`.
double fade(double t) {
    // 0 up to t = 0.22, 1 from t = 0.50 and linear between: t = 0.36 gives 0.14 / 0.28 = 0.5.
    // Called with 1 - t for the leaving digits, it keeps them opaque until t = 0.50 and drops them
    // at 0.78, so both sets are opaque at the midpoint.
    return std::clamp((t - 0.22) / 0.28, 0.0, 1.0);
}

}  // namespace

// The three vectors run parallel, one entry per QChar of the label that was laid out. A line must
// be drawn with that label or one of the same length, or the indices no longer match.
struct RollingTimerPainter::Line {
    QFont font;
    QColor color;
    std::vector<double> x;        // where each character's piece starts
    std::vector<double> advance;  // each piece's own width, without the letter spacing
    std::vector<double> glyph;    // the glyph's advance inside its piece
    double width = 0.0;
    double height = 0.0;
    double baseline = 0.0;
};

bool RollingTimerPainter::shouldRepaint(const RollingTimerPainter& old) const {
    const Inputs& a = m_inputs;
    const Inputs& b = old.m_inputs;
    return a.progress != b.progress || a.previous != b.previous || a.current != b.current || !(a.style == b.style) ||
           a.textScale != b.textScale || a.direction != b.direction || a.locale != b.locale;
}

RollingTimerPainter::Line RollingTimerPainter::layout(const QString& label, const TextStyle& style, double textScale) {
    TextStyle scaled = style.scaled(textScale);
    scaled.letterSpacing = 0.0;  // added piece by piece below
    Line line;
    line.font = scaled.font();
    line.color = style.color;
    const QFontMetricsF metrics(line.font);
    double digitWidth = 0.0;
    if (style.tabularFigures) {
        for (QChar digit = QLatin1Char('0'); digit <= QLatin1Char('9'); digit = QChar(digit.unicode() + 1)) {
            digitWidth = std::max(digitWidth, metrics.horizontalAdvance(digit));
        }
    }
    double x = 0.0;
    for (const QChar character : label) {
        const double glyph = metrics.horizontalAdvance(character);
        const double width = (style.tabularFigures && character.isDigit()) ? digitWidth : glyph;
        line.x.push_back(x);
        line.advance.push_back(width);
        line.glyph.push_back(glyph);
        // The spacing comes from the unscaled style and follows the last character too: digits 20
        // wide with a spacing of -2 start at 0, 18 and 36, and three of them make a width of 54.
        x += width + style.letterSpacing;
    }
    line.width = std::max(0.0, x);
    const double natural = metrics.ascent() + metrics.descent();
    line.height = style.lineHeight ? scaled.size * *style.lineHeight : natural;
    // Shares a changed line height between ascent and descent in proportion: ascent 30, descent 10
    // and a height of 48 put the baseline at 30 * 48 / 40 = 36.
    line.baseline = natural > 0.0 ? metrics.ascent() * line.height / natural : 0.0;
    return line;
}

QSizeF RollingTimerPainter::measure(const QString& label, const TextStyle& style, double textScale) {
    const Line line = layout(label, style, textScale);
    return {line.width, line.height};
}

std::vector<QRectF> RollingTimerPainter::pieces(const QString& label, const TextStyle& style, double textScale) {
    const Line line = layout(label, style, textScale);
    std::vector<QRectF> rects;
    for (std::size_t i = 0; i < line.x.size(); ++i) {
        rects.emplace_back(line.x[i], 0.0, line.advance[i], line.height);
    }
    return rects;
}

void RollingTimerPainter::draw(QPainter& painter, const Line& line, const QString& label,
                               const std::vector<bool>& shown) {
    painter.setFont(line.font);
    painter.setPen(line.color);
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (!shown[static_cast<std::size_t>(i)]) {
            continue;
        }
        const auto index = static_cast<std::size_t>(i);
        // Centres a narrow glyph in its piece: a 12 wide digit in a 20 wide piece starts 4 to the
        // right.
        const double left = line.x[index] + (line.advance[index] - line.glyph[index]) / 2.0;
        painter.drawText(QPointF(left, line.baseline), QString(label[i]));
    }
}

void RollingTimerPainter::paint(QPainter& painter, QSizeF size) const {
    const double w = size.width();
    const double h = size.height();
    if (w <= 0.0 || h <= 0.0) {
        return;
    }
    const QString& previous = m_inputs.previous;
    const QString& current = m_inputs.current;
    const double p = m_inputs.progress ? m_inputs.progress->value() : 1.0;
    const Line line = layout(current, m_inputs.style, m_inputs.textScale);
    // Characters are paired by index, so labels of different length, such as 99:59:59 and
    // 100:00:00, cannot roll and the new one is drawn whole.
    if (p >= 1.0 || previous.size() != current.size()) {
        draw(painter, line, current, std::vector<bool>(static_cast<std::size_t>(current.size()), true));
        return;
    }
    if (p <= 0.0) {
        draw(painter, layout(previous, m_inputs.style, m_inputs.textScale), previous,
             std::vector<bool>(static_cast<std::size_t>(previous.size()), true));
        return;
    }
    const double t = curves::easeInOutCubic().valueForProgress(p);
    std::vector<bool> changed(static_cast<std::size_t>(current.size()));
    std::vector<bool> still(changed.size());
    for (qsizetype i = 0; i < current.size(); ++i) {
        const auto index = static_cast<std::size_t>(i);
        // From 00:00:59 to 00:01:00 the indices 4, 6 and 7 are marked; the rest goes into the
        // still set and is drawn once, unscaled.
        changed[index] = previous[i] != current[i] && current[i] != QLatin1Char(':');
        still[index] = !changed[index];
    }
    draw(painter, line, current, still);

    // A piece of opacity strictly between 0 and 1 goes through a layer of its own, a little
    // larger than the box, so overlapping glyphs fade as one drawing.
    const auto drawFaded = [&](double opacity, const QTransform& transform, const Line& pieces, const QString& text) {
        if (opacity <= 0.0) {
            return;
        }
        if (opacity >= 1.0) {
            painter.save();
            painter.setTransform(transform, true);
            draw(painter, pieces, text, changed);
            painter.restore();
            return;
        }
        const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        const QSizeF box(w + 2 * kLayerMargin, h + 2 * kLayerMargin);
        // Sized in device pixels while the painting below stays in logical ones, which keeps the
        // digits sharp on dense screens.
        QImage layer((box * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        layer.setDevicePixelRatio(ratio);
        layer.fill(Qt::transparent);
        {
            QPainter layerPainter(&layer);
            layerPainter.setRenderHints(painter.renderHints());
            layerPainter.translate(kLayerMargin, kLayerMargin);
            // Combined this way, the fold applies first and the margin shift after it; drawing the
            // image at minus the margin cancels the shift.
            layerPainter.setTransform(transform, true);
            draw(layerPainter, pieces, text, changed);
        }
        painter.save();
        painter.setOpacity(painter.opacity() * opacity);
        painter.drawImage(QPointF(-kLayerMargin, -kLayerMargin), layer);
        painter.restore();
    };
    const Line leaving = layout(previous, m_inputs.style, m_inputs.textScale);
    drawFaded(fade(1.0 - t), QTransform::fromScale(1.0, 1.0 - t), leaving, previous);
    // The leaving digits shrink towards the top edge and the entering ones grow from the bottom
    // edge, so the two boxes meet at h * (1 - t): at t = 0.25 the new digit fills the lowest
    // quarter.
    drawFaded(fade(t), QTransform::fromScale(1.0, t) * QTransform::fromTranslate(0.0, h * (1.0 - t)), line, current);
}

}  // namespace quil
