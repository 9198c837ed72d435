/*
 * Checks the arithmetic that places the home screen's parts, without building any widgets. The
 * first tests take a window size and a text scale through the choice of a wide or narrow layout to
 * the rectangles of the panels and the divider. The later ones follow the middle column, where the
 * timer and the reserves are taken off the height first and the dial and the gaps share what is
 * left. Expected values are partly recomputed from the same steps and partly fixed numbers, so
 * that an error in a shared formula can show.
 */
#include "app/quil/ui/home/layout/home_metrics.h"

#include "app/quil/ui/theme/quil_fonts.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quil {
namespace {

TEST(HomeLayoutMetricsTest, TheWidthAndTheTextScaleChooseTheLayoutAndItsPadding) {
    struct Case {
        QSizeF size;
        double textScale;
        bool wide;
        double padding;
    };
    // The wide layout needs a width of at least 760 and a text scale of at most 1.5. The padding
    // depends on the width alone and grows from 18 to 28 at 1100, so the last case is narrow and
    // still has 28.
    const Case cases[] = {
        {{1099, 760}, 1.0, true, 18},  {{1100, 760}, 1.0, true, 28},  {{759, 760}, 1.0, false, 18},
        {{760, 760}, 1.0, true, 18},   {{760, 760}, 1.5, true, 18},   {{760, 760}, 1.51, false, 18},
        {{1400, 900}, 1.6, false, 28},
    };
    for (const Case& c : cases) {
        const auto metrics = homeLayoutMetrics(c.size, c.textScale);
        EXPECT_EQ(metrics.wide, c.wide) << c.size.width() << " at " << c.textScale;
        EXPECT_EQ(metrics.padding, c.padding) << c.size.width();
    }
}

TEST(HomeLayoutMetricsTest, TheWidePanelStaysWithinItsBoundsAndTheRestGoesToTheControls) {
    struct Case {
        double width;
        double panel;
    };
    // 0.46 of the inner width, held to 340..580.
    const Case cases[] = {{760, 340}, {780, 0.46 * (780 - 36)}, {1060, 0.46 * (1060 - 36)}, {1300, 0.46 * (1300 - 56)}, {1400, 580},
                          {3000, 580}};
    // The inner width is the window without its two paddings, the divider still included. At 760
    // the share is 0.46 * 724 = 333, raised to 340; at 1400 it is 0.46 * 1344 = 618, cut to 580.
    for (const Case& c : cases) {
        const auto m = homeLayoutMetrics(QSizeF(c.width, 700), 1.0);
        ASSERT_TRUE(m.wide);
        EXPECT_DOUBLE_EQ(m.connection.width(), c.panel) << c.width;
        EXPECT_EQ(m.connection.left(), m.padding);
        EXPECT_EQ(m.divider.left(), m.connection.right());
        EXPECT_EQ(m.divider.width(), 36);
        EXPECT_DOUBLE_EQ(m.controls.left(), m.divider.right());
        // The controls take what is left: at 1400 they start at 28 + 580 + 36 = 644 and end at
        // 1372.
        EXPECT_DOUBLE_EQ(m.controls.right(), c.width - m.padding) << c.width;
        EXPECT_EQ(m.connection.height(), 700 - 2 * m.padding);
        EXPECT_EQ(m.controls.height(), m.connection.height());
        EXPECT_EQ(m.content, QSizeF(c.width, 700));
    }
}

TEST(HomeLayoutMetricsTest, EachNarrowPanelIsAtLeast520HighHoweverSmallTheWindow) {
    for (const QSizeF size : {QSizeF(400, 300), QSizeF(700, 100), QSizeF(759, 1000), QSizeF(200, 0)}) {
        const auto m = homeLayoutMetrics(size, 1.0);
        ASSERT_FALSE(m.wide);
        // 36 is the padding above and below. A window 300 high leaves 264, so the panel gets 520;
        // one 1000 high leaves 964, which is kept.
        const double height = std::max(size.height() - 36, 520.0);
        EXPECT_EQ(m.connection, QRectF(18, 18, std::max(size.width() - 36, 0.0), height)) << size.height();
        EXPECT_EQ(m.controls, QRectF(18, 18 + height + 18, std::max(size.width() - 36, 0.0), height));
        EXPECT_TRUE(m.divider.isEmpty());
        // The panels are stacked with 18 before, between and after them. With two panels of 520
        // the content is 1094 high, more than a low window shows.
        EXPECT_EQ(m.content.height(), 18 + height + 18 + height + 18);
    }
}

class MiddleColumnMetricsTest : public ::testing::Test {
protected:
    // The column is sized from the measured timer text, so the fonts have to be loaded before any
    // metrics are computed.
    void SetUp() override { QuilFonts::ensureLoaded(); }

    static MiddleColumnInputs desktop(double height, double width = 447) {
        MiddleColumnInputs inputs;
        inputs.screen = QSizeF(1060, 760);
        inputs.height = height;
        inputs.width = width;
        return inputs;
    }
};

TEST_F(MiddleColumnMetricsTest, TheColumnFollowsItsStepsOverScreensScalesAndModes) {
    struct Case {
        const char* name;
        MiddleColumnInputs in;
        double timerSize;
        double labelGap;
        double dialMin;
        double dialMax;
        double quickActions;
    };
    MiddleColumnInputs tall = desktop(700);
    MiddleColumnInputs shortNormal = desktop(300, 376);
    shortNormal.screen = QSizeF(430, 650);
    // Same short screen, larger text: the timer and label gap return to 36 and 4, and the dial's
    // lower bound rises from 156 to 240.
    MiddleColumnInputs scaledShort = shortNormal;
    scaledShort.textScale = 1.3;
    // A column 120 wide is below the usual lower bound of 156, so both bounds of the dial become
    // 120.
    MiddleColumnInputs narrow = desktop(520, 120);
    MiddleColumnInputs cramped = desktop(200);
    MiddleColumnInputs other = desktop(520);
    other.platform = TargetPlatform::other;
    MiddleColumnInputs missing = desktop(520);
    missing.noModes = true;
    MiddleColumnInputs loading = missing;
    loading.busy = true;
    const Case cases[] = {
        {"desktop", desktop(520), 36, 4, 156, 360, 0},
        {"tall", tall, 40, 4, 156, 360, 0},
        {"short-normal", shortNormal, 28, 2, 156, 360, 0},
        {"short with large text", scaledShort, 36, 4, 240, 360, 0},
        {"narrow column", narrow, 36, 4, 120, 120, 0},
        {"cramped", cramped, 36, 4, 156, 360, 0},
        {"other platform", other, 36, 4, 156, 360, 48},
        {"no modes", missing, 36, 4, 156, 360, 0},
        {"no modes, loading", loading, 36, 4, 156, 360, 0},
    };
    for (const Case& c : cases) {
        const MiddleColumnMetrics m = middleColumnMetrics(c.in);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m.timerSize, c.timerSize);
        EXPECT_EQ(m.labelGap, c.labelGap);
        EXPECT_EQ(m.dialMin, c.dialMin);
        EXPECT_EQ(m.dialMax, c.dialMax);
        EXPECT_EQ(m.quickActionReserve, c.quickActions);
        // The timer text is scaled down to fit the column but never up, hence the limit of 1.
        EXPECT_DOUBLE_EQ(m.timerScale, std::min(c.in.width / m.timerText.width(), 1.0));
        EXPECT_DOUBLE_EQ(m.timerBlock, m.labelHeight + c.labelGap + m.timerText.height() * m.timerScale);
        const double rest = c.in.height - m.timerBlock - m.quickActionReserve - m.noModesReserve;
        // The dial leaves 48 for the four gaps, 12 each, unless a bound stops it. At its upper
        // bound the gaps grow to at most 24; at its lower bound they shrink to no less than 8.
        EXPECT_DOUBLE_EQ(m.dial, std::clamp(rest - 48, c.dialMin, c.dialMax));
        EXPECT_DOUBLE_EQ(m.gap, std::clamp((rest - m.dial) / 4, 8.0, 24.0));
        // The 32 is four gaps of 8, the least the column needs. If the area is lower than that
        // sum, the column becomes higher than its area.
        EXPECT_DOUBLE_EQ(m.height, std::max(c.in.height, m.timerBlock + m.quickActionReserve + m.noModesReserve +
                                                             m.dial + 32));
        // The reserve is there whenever modes are missing, also while they load.
        EXPECT_EQ(m.noModesReserve > 0, c.in.noModes);
    }
    // A few results by value, so the steps above are not only consistent with each other.
    const MiddleColumnMetrics wide = middleColumnMetrics(desktop(520));
    EXPECT_EQ(wide.timerScale, 1.0);
    EXPECT_GT(wide.dial, 156);
    EXPECT_EQ(wide.height, 520) << "the column fits its area";
    const MiddleColumnMetrics squeezed = middleColumnMetrics(narrow);
    EXPECT_LT(squeezed.timerScale, 1.0) << "the digits shrink to the column";
    EXPECT_EQ(squeezed.dial, 120);
    const MiddleColumnMetrics low = middleColumnMetrics(cramped);
    EXPECT_EQ(low.dial, 156);
    // With 200 of height the dial is held at 156 and the rest cannot give each gap 8, so both
    // stand at their lower bounds.
    EXPECT_EQ(low.gap, 8);
    EXPECT_GT(low.height, 200) << "too low an area scrolls";
}

TEST_F(MiddleColumnMetricsTest, TheNoModesReserveHoldsTheRetryButtonOnlyWhenNotBusy) {
    for (const double scale : {1.0, 2.0}) {
        MiddleColumnInputs idle = desktop(520);
        idle.noModes = true;
        idle.textScale = scale;
        MiddleColumnInputs busy = idle;
        busy.busy = true;
        // The button is one text line plus 24, but at least 54 high: scale 1 gives 46.5 and is
        // raised to 54, scale 2 gives 69. Taking the busy reserve from the idle one leaves just
        // this button.
        const double button = std::max(1.5 * 15 * scale + 24, 54.0);
        EXPECT_DOUBLE_EQ(middleColumnMetrics(idle).noModesReserve - middleColumnMetrics(busy).noModesReserve, button)
            << scale;
        EXPECT_GT(middleColumnMetrics(busy).noModesReserve, 10 + 16 * scale) << "the notice's line and its gap";
    }
}

}  // namespace
}  // namespace quil
