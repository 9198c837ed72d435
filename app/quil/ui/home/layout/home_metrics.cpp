/*
 * Turns the space the home is given into rectangles for its panels and sizes for the connection
 * panel's middle column. The panels follow from width, height and text scale alone, while the
 * middle column also measures real text in the home_text styles, then shares the height left over
 * between the dial and the gaps. Nothing is kept between calls, so a change of any input needs a
 * new call.
 */
#include "app/quil/ui/home/layout/home_metrics.h"

#include "app/quil/ui/session_timer/rolling_timer_painter.h"
#include "app/quil/ui/theme/quil_colors.h"

#include <QFontMetricsF>

#include <algorithm>

namespace quil {

namespace {

TextStyle themed(double size, int weight, QRgb color) {
    TextStyle style;
    style.families = quilTheme().families();
    style.size = size;
    style.weight = weight;
    style.color = QColor::fromRgba(color);
    return style;
}

// The height `text` takes in `style`, wrapped within `width`.
double textHeight(const QString& text, const TextStyle& style, double width) {
    const QFontMetricsF metrics(style.font());
    // The box is a million high so that wrapping has room for every line; one line's height is the
    // least returned, even for empty text.
    const QRectF box = metrics.boundingRect(QRectF(0, 0, std::max(width, 1.0), 1e6),
                                            Qt::AlignHCenter | Qt::TextWordWrap, text);
    return std::max(box.height(), metrics.height());
}

}  // namespace

HomeLayoutMetrics homeLayoutMetrics(QSizeF available, double textScale) {
    using M = HomeLayoutMetrics;
    HomeLayoutMetrics metrics;
    const double w = available.width();
    const double h = available.height();
    metrics.wide = w >= M::kWideFrom && 14.0 * textScale <= 21.0;
    const double p = w >= M::kLargePaddingFrom ? M::kLargePadding : M::kPadding;
    metrics.padding = p;
    const double inner = std::max(w - 2 * p, 0.0);
    if (metrics.wide) {
        // At 1000 wide the padding is 18 and the inner width 964, so the panel takes 443.44 and
        // the controls 484.56.
        const double panel = std::clamp(M::kPanelShare * inner, M::kPanelMin, M::kPanelMax);
        const double height = std::max(h - 2 * p, 0.0);
        metrics.connection = QRectF(p, p, panel, height);
        metrics.divider = QRectF(p + panel, p, M::kDividerWidth, height);
        metrics.controls = QRectF(p + panel + M::kDividerWidth, p, std::max(inner - panel - M::kDividerWidth, 0.0), height);
        metrics.content = available;
    } else {
        const double height = std::max(h - 2 * p, M::kNarrowMinHeight);
        metrics.connection = QRectF(p, p, inner, height);
        metrics.controls = QRectF(p, p + height + M::kNarrowGap, inner, height);
        metrics.content = QSizeF(w, metrics.controls.bottom() + p);
    }
    return metrics;
}

MiddleColumnMetrics middleColumnMetrics(const MiddleColumnInputs& in) {
    MiddleColumnMetrics m;
    const double ts = in.textScale;
    m.shortNormal = in.screen.height() <= 650 && in.screen.width() <= 430 && 14.0 * ts <= 17.0;
    m.timerSize = m.shortNormal ? 28.0 : (in.height >= 640 ? 40.0 : 36.0);
    // A fixed sample, not the running time, keeps the layout still while the digits change.
    m.timerText = RollingTimerPainter::measure(QStringLiteral("00:00:00"), home_text::timer(m.timerSize, false), ts);
    m.timerScale = m.timerText.width() > 0 ? std::min(in.width / m.timerText.width(), 1.0) : 1.0;
    m.labelHeight = QFontMetricsF(home_text::caption().scaled(ts).font()).height();
    if (in.noModes) {
        m.noModesReserve = textHeight(kModesMissing, home_text::notice().scaled(ts), in.width) + 10.0;
        if (!in.busy) {
            // At text scale 1 the formula gives 46.5, so 54 holds; above 4/3 the formula takes
            // over.
            m.noModesReserve += std::max(1.5 * (15.0 * ts) + 24.0, 54.0);
        }
    }
    m.dialMax = std::min(in.width, 360.0);
    // Capped by dialMax because std::clamp needs ordered bounds: large text at width 200 would
    // otherwise ask for 240.
    m.dialMin = std::min(m.dialMax, 14.0 * ts > 17.0 ? 240.0 : 156.0);
    m.quickActionReserve = in.platform == TargetPlatform::macOS ? 0.0 : 48.0;
    m.labelGap = m.shortNormal ? 2.0 : 4.0;
    m.timerBlock = m.labelHeight + m.labelGap + m.timerText.height() * m.timerScale;
    const double rest = in.height - m.timerBlock - m.quickActionReserve - m.noModesReserve;
    // Holding back 48 leaves four gaps of 12: a rest of 400 gives a dial of 352.
    m.dial = std::clamp(rest - 48.0, m.dialMin, m.dialMax);
    m.gap = std::clamp((rest - m.dial) / 4.0, 8.0, 24.0);
    // The 32 is four gaps at their least, 8. With a rest of 150 and a dial of 156, the column
    // grows 38 past the given height.
    m.height = std::max(in.height, m.timerBlock + m.quickActionReserve + m.noModesReserve + m.dial + 32.0);
    return m;
}

namespace home_text {

TextStyle caption() {
    TextStyle style = themed(9, 600, colors::kSecondaryText);
    style.letterSpacing = 1.2;
    return style;
}

TextStyle timer(double size, bool connected) {
    TextStyle style = themed(size, 700, connected ? colors::kAccent : colors::kText);
    style.letterSpacing = -2.0;
    style.tabularFigures = true;
    return style;
}

TextStyle status() {
    return themed(14, 600, colors::kText);
}

TextStyle notice() {
    return themed(16, 600, colors::kText);
}

}  // namespace home_text

}  // namespace quil
