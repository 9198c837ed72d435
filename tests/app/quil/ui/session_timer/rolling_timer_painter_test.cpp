/*
 * Checks the painter of the rolling label without a widget: when it asks for a repaint, how it
 * measures and splits a label, and what it draws at the start, middle and end of a roll. The
 * painter takes all its inputs at construction and reads the roll's progress from a Motion. The
 * tests set that motion's value directly, so no time has to pass. Drawings are compared as whole
 * images with those of a painter that has no roll at all.
 */
#include "app/quil/ui/session_timer/rolling_timer_painter.h"

#include "app/core/motion/motion.h"
#include "app/core/motion/motion_driver.h"
#include "app/quil/ui/theme/quil_fonts.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <functional>

namespace quil {
namespace {

using namespace std::chrono_literals;

TextStyle digits() {
    return TextStyle{.families = {QStringLiteral("Manrope")},
                     .size = 40,
                     .weight = 700,
                     .letterSpacing = -2,
                     .color = Qt::white,
                     .tabularFigures = true};
}

// The clock is declared before the driver because the driver is constructed from it.
class RollingTimerPainterTest : public ::testing::Test {
protected:
    void SetUp() override { QuilFonts::ensureLoaded(); }

    // The labels are one second apart and differ in three digits, so a half-finished roll looks
    // different from either of them.
    RollingTimerPainter::Inputs inputs(const Motion* progress) const {
        return {.progress = progress, .previous = QStringLiteral("00:00:59"), .current = QStringLiteral("00:01:00"),
                .style = digits()};
    }

    test::FakeClock clock;
    std::shared_ptr<MotionDriver> driver = std::make_shared<MotionDriver>(clock, clock);
};

// Asks a painter with new inputs whether it must repaint over one with the old inputs. Every field
// of the inputs is changed in turn.
TEST_F(RollingTimerPainterTest, RepaintsWhenAnyInputDiffers) {
    Motion motion(driver, 460ms, 1.0);
    // Both motions have the same length and value, so the case that swaps them shows that progress
    // is compared by object and not by its current number.
    Motion other(driver, 460ms, 1.0);
    const RollingTimerPainter base(inputs(&motion));
    const struct {
        const char* name;
        std::function<void(RollingTimerPainter::Inputs&)> change;
        bool repaint;
    } cases[] = {
        {"nothing", [](auto&) {}, false},
        {"another progress", [&other](auto& i) { i.progress = &other; }, true},
        {"previous label", [](auto& i) { i.previous = QStringLiteral("00:00:58"); }, true},
        {"current label", [](auto& i) { i.current = QStringLiteral("00:01:01"); }, true},
        {"style colour", [](auto& i) { i.style.color = Qt::red; }, true},
        {"style size", [](auto& i) { i.style.size = 36; }, true},
        {"text scale", [](auto& i) { i.textScale = 1.2; }, true},
        {"direction", [](auto& i) { i.direction = Qt::RightToLeft; }, true},
        {"locale", [](auto& i) { i.locale = QLocale(QLocale::Russian); }, true},
    };
    for (const auto& c : cases) {
        // Each case starts from fresh inputs, so exactly one field differs from the base.
        auto next = inputs(&motion);
        c.change(next);
        EXPECT_EQ(RollingTimerPainter(next).shouldRepaint(base), c.repaint) << c.name;
    }
}

// Tabular figures give a 1 the same advance as a 0, so the label does not change width as the
// seconds pass. With proportional figures the same row of ones comes out narrower.
TEST_F(RollingTimerPainterTest, TabularDigitsKeepEveryLabelOfALengthTheSameWidth) {
    const QSizeF zeros = RollingTimerPainter::measure(QStringLiteral("00:00:00"), digits(), 1.0);
    const QSizeF ones = RollingTimerPainter::measure(QStringLiteral("11:11:11"), digits(), 1.0);
    EXPECT_EQ(zeros, ones);
    TextStyle proportional = digits();
    proportional.tabularFigures = false;
    EXPECT_LT(RollingTimerPainter::measure(QStringLiteral("11:11:11"), proportional, 1.0).width(), ones.width());
    const auto pieces = RollingTimerPainter::pieces(QStringLiteral("00:00:00"), digits(), 1.0);
    ASSERT_EQ(pieces.size(), 8u);
    // A piece's own width leaves out the spacing: if the first piece ended at 24, the second would
    // begin at 22.
    EXPECT_DOUBLE_EQ(pieces[1].left(), pieces[0].right() - 2) << "the letter spacing follows each piece";
    const QSizeF scaled = RollingTimerPainter::measure(QStringLiteral("00:00:00"), digits(), 1.5);
    // Slightly less than the scale of 1.5 is accepted, since font heights need not grow in exact
    // proportion.
    EXPECT_GT(scaled.height(), zeros.height() * 1.45);
}

TEST_F(RollingTimerPainterTest, DrawsNothingIntoAnEmptyBoxAndTheWholeLabelAtRest) {
    Motion motion(driver, 460ms, 1.0);
    const RollingTimerPainter painter(inputs(&motion));
    const QSizeF size = RollingTimerPainter::measure(QStringLiteral("00:01:00"), digits(), 1.0);
    // A box with no width, no height or negative sides must leave the image fully transparent.
    for (const QSizeF box : {QSizeF(0, size.height()), QSizeF(size.width(), 0), QSizeF(-1, -1)}) {
        QImage image(size.toSize(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        painter.paint(p, box);
        // Painting has to end before the image is compared, as it may not be read reliably while a
        // painter is active on it.
        p.end();
        EXPECT_EQ(image, [&] {
            QImage blank(size.toSize(), QImage::Format_ARGB32_Premultiplied);
            blank.fill(Qt::transparent);
            return blank;
        }()) << box.width() << "x" << box.height();
    }
    // At rest and before a roll starts, the whole of one label shows.
    const auto draw = [&](double progress) {
        // The painter holds a pointer to the motion and reads it on each paint, so one painter can
        // draw every stage of the roll.
        motion.setValue(progress);
        QImage image(size.toSize(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        painter.paint(p, size);
        return image;
    };
    const auto whole = [&](const QString& label) {
        QImage image(size.toSize(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        // Without a progress and a previous label the painter draws the current label in full,
        // which makes it the reference for both ends of the roll.
        RollingTimerPainter({.current = label, .style = digits()}).paint(p, size);
        return image;
    };
    EXPECT_EQ(draw(1.0), whole(QStringLiteral("00:01:00")));
    // At 0.0 the previous label is still whole, and at 1.0 the current one is, so a roll begins
    // and ends without a jump.
    EXPECT_EQ(draw(0.0), whole(QStringLiteral("00:00:59")));
    EXPECT_NE(draw(0.5), whole(QStringLiteral("00:01:00")));
}

}  // namespace
}  // namespace quil
