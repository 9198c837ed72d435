#pragma once

#include "app/core/view/text_style.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QRectF>
#include <QSizeF>

namespace quil {

// Where the home's two panels stand in the space the home layout is given.
//
// Wide (at least 760 wide, and a text scale that keeps 14 px text at most 21 px): one row filling
// the height, the connection panel 0.46 of the inner width held to 340..580, a 36 px divider and
// the desktop controls panel taking the rest. Narrow: a scrolling column of the connection panel,
// an 18 px gap and the controls panel, each as wide as the inner width and at least 520 high.
// Padding on all four sides: 28 from 1100 wide, else 18.
struct HomeLayoutMetrics {
    static constexpr double kWideFrom = 760.0;
    static constexpr double kLargePaddingFrom = 1100.0;
    static constexpr double kLargePadding = 28.0;
    static constexpr double kPadding = 18.0;
    static constexpr double kPanelShare = 0.46;
    static constexpr double kPanelMin = 340.0;
    static constexpr double kPanelMax = 580.0;
    static constexpr double kDividerWidth = 36.0;
    static constexpr double kNarrowGap = 18.0;
    static constexpr double kNarrowMinHeight = 520.0;

    bool wide = true;
    double padding = kPadding;
    QRectF connection;
    // Empty in the narrow layout.
    QRectF divider;
    QRectF controls;
    // The whole content: the available size when wide, taller when a narrow column scrolls.
    QSizeF content;
};

HomeLayoutMetrics homeLayoutMetrics(QSizeF available, double textScale);

// What sizes the middle column of the connection panel.
struct MiddleColumnInputs {
    // The whole window, for the short-normal rule.
    QSizeF screen;
    // The middle area's height (H) and the panel's width less 24 (W).
    double height = 0.0;
    double width = 0.0;
    double textScale = 1.0;
    TargetPlatform platform = TargetPlatform::macOS;
    bool noModes = false;
    // The controller's `busy`.
    bool busy = false;
};

// The middle column's sizes: the session timer's text size F and scale e, the reserve n for the
// no-modes notice, the dial bounds, the quick-action reserve g, the timer block tb, the dial D,
// the gap s and the column's height.
struct MiddleColumnMetrics {
    bool shortNormal = false;
    double timerSize = 36.0;
    QSizeF timerText;
    double timerScale = 1.0;
    double labelHeight = 0.0;
    double labelGap = 4.0;
    double noModesReserve = 0.0;
    double dialMin = 156.0;
    double dialMax = 360.0;
    double quickActionReserve = 0.0;
    double timerBlock = 0.0;
    double dial = 156.0;
    double gap = 8.0;
    double height = 0.0;
};

MiddleColumnMetrics middleColumnMetrics(const MiddleColumnInputs& inputs);

// Text of the connection panel (sizes in logical pixels before the text scale).
namespace home_text {
// "ВРЕМЯ ПОДКЛЮЧЕНИЯ", "СТАТУС СОЕДИНЕНИЯ": 9, semibold, spaced 1.2, grey.
TextStyle caption();
// The session timer's digits at `size`: bold, spaced −2, tabular figures; the accent while
// connected, else light.
TextStyle timer(double size, bool connected);
// The status sentence: 14, semibold, light.
TextStyle status();
// The no-modes notice: 16, semibold, light.
TextStyle notice();
}  // namespace home_text

inline const QString kTimerCaption = QStringLiteral("ВРЕМЯ ПОДКЛЮЧЕНИЯ");
inline const QString kStatusCaption = QStringLiteral("СТАТУС СОЕДИНЕНИЯ");
inline const QString kModesMissing = QStringLiteral("Режимы ещё не загружены");
inline const QString kModesLoading = QStringLiteral("Загружаем режимы…");
inline const QString kRetryLoading = QStringLiteral("Повторить загрузку");

}  // namespace quil
