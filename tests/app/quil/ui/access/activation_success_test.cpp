/*
 * Checks the screen that celebrates a successful activation. Its run starts with the first
 * showing, takes progress from 0 to 1 in 2400 ms and then calls back once. Reduced motion replaces
 * it with a still frame for 700 ms. Time comes from the test clock, so the tests can stop one
 * millisecond before the end.
 */
#include "app/quil/ui/access/activation_success.h"

#include "app/core/motion/motion.h"
#include "app/core/view/accessibility.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "tests/support/announcement_recorder.h"
#include "tests/support/golden_image.h"
#include "tests/support/view_test_environment.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QPointer>

namespace quil {
namespace {

using namespace std::chrono_literals;

class ActivationSuccessTest : public ::testing::Test {
protected:
    // The fixture owns the screen, so the returned pointer is good until owned is reset or show()
    // is called again.
    ActivationSuccess* show() {
        auto* screen = new ActivationSuccess(view.environment, [this] { ++completions; });
        screen->setAttribute(Qt::WA_DontShowOnScreen);
        screen->resize(420, 600);
        screen->show();
        owned.reset(screen);
        return screen;
    }

    QuilThemeInstallation theme;
    test::ViewTestEnvironment view;
    std::unique_ptr<ActivationSuccess> owned;
    int completions = 0;
};

TEST_F(ActivationSuccessTest, RunsOnceFromItsFirstShowingAndThenCallsBack) {
    // Built by hand because the fixture's show() would start the run at once.
    auto* screen = new ActivationSuccess(view.environment, [this] { ++completions; });
    owned.reset(screen);
    // Longer than the whole run, so a start in the constructor would have finished by now.
    view.clock.advance(3s);
    EXPECT_FALSE(screen->started()) << "not before it is shown";

    screen->setAttribute(Qt::WA_DontShowOnScreen);
    screen->show();
    view.clock.advance(1200ms);
    EXPECT_DOUBLE_EQ(screen->progress(), 0.5);
    screen->hide();
    screen->show();
    // Reduced motion is decided when the run starts; switching it on halfway must not shorten the
    // run.
    view.setAnimationsDisabled(true);
    EXPECT_DOUBLE_EQ(screen->progress(), 0.5) << "neither a new showing nor a new setting restarts it";
    // 1200 + 1199 = 2399 ms, one short of the end.
    view.clock.advance(1199ms);
    EXPECT_EQ(completions, 0);
    view.clock.advance(1ms);
    EXPECT_EQ(completions, 1) << "2400 ms";
    view.clock.advance(5s);
    EXPECT_EQ(completions, 1);
}

TEST_F(ActivationSuccessTest, WithReducedMotionAStillFrameStandsForItsShortTime) {
    // Has to come before show(), since a later change does not affect a run under way.
    view.setAnimationsDisabled(true);
    ActivationSuccess* screen = show();
    EXPECT_TRUE(screen->reducedMotion());
    // Six steps make 600 ms and the next 99 make 699, so the callback is due exactly one
    // millisecond later.
    for (int step = 0; step < 6; ++step) {
        EXPECT_DOUBLE_EQ(screen->progress(), 0.5);
        EXPECT_DOUBLE_EQ(screen->textOpacity(), 1.0);
        view.clock.advance(100ms);
    }
    view.clock.advance(99ms);
    EXPECT_EQ(completions, 0);
    view.clock.advance(1ms);
    EXPECT_EQ(completions, 1) << "700 ms";
}

TEST_F(ActivationSuccessTest, AnInterruptedAnimationCallsNothing) {
    QPointer<ActivationSuccess> screen = show();
    view.clock.advance(1s);
    // Deletes the screen 1000 ms into its run; the 3 s that follow pass the point where it would
    // have called back.
    owned.reset();
    view.clock.advance(3s);
    EXPECT_EQ(completions, 0);
}

TEST_F(ActivationSuccessTest, TheTextsFadeInOverTheFirstThirdAndABit) {
    EXPECT_EQ(ActivationSuccess::textOpacityAt(0.0), 0.0);
    // Halfway through the fade, which ends at 0.35. A linear fade would give exactly 0.5 here.
    const double half = ActivationSuccess::textOpacityAt(0.175);
    EXPECT_GT(half, 0.5) << "ease-out: quicker at first";
    EXPECT_LT(half, 1.0);
    EXPECT_EQ(ActivationSuccess::textOpacityAt(0.35), 1.0);
    EXPECT_EQ(ActivationSuccess::textOpacityAt(0.9), 1.0);

    ActivationSuccess* screen = show();
    const QImage start = test::renderWidget(*screen, screen->size());
    // Everything below the drawing. QRect::bottom() is the last row inside, hence the + 1: a
    // drawing in rows 0 to 299 of 600 leaves 300 rows from row 300.
    const QRect texts(0, screen->drawingRect().bottom() + 1, screen->width(),
                      screen->height() - screen->drawingRect().bottom() - 1);
    const QColor background = quilTheme().pageBackground;
    for (int y = texts.top(); y <= texts.bottom(); ++y) {
        for (int x = 0; x < screen->width(); ++x) {
            // An assertion rather than an expectation, so one wrong pixel ends the test instead of
            // reporting thousands.
            ASSERT_EQ(start.pixelColor(x, y), background) << "no text at progress 0";
        }
    }
    // Progress 0.5 lies past the end of the fade, so the texts are fully opaque.
    view.clock.advance(1200ms);
    const QImage middle = test::renderWidget(*screen, screen->size());
    int light = 0;
    for (int y = texts.top(); y <= texts.bottom(); ++y) {
        for (int x = 0; x < screen->width(); ++x) {
            light += middle.pixelColor(x, y).lightness() > 200 ? 1 : 0;
        }
    }
    EXPECT_GT(light, 100) << "the texts in full";
}

TEST_F(ActivationSuccessTest, IsOneAccessibleElementAnnouncedWhenShown) {
    // Has to exist before the screen is shown, because the announcement comes with the showing.
    test::AnnouncementRecorder announcements;
    ActivationSuccess* screen = show();
    EXPECT_EQ(announcements.countOf(screen), 1);
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(screen);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("Готово. Доступ подключён."));
    // The children are marked invisible to assistive technology, so the parent's name is read once
    // as a whole.
    for (int i = 0; i < element->childCount(); ++i) {
        EXPECT_TRUE(element->child(i)->state().invisible) << "nothing inside is read on its own";
    }
    screen->hide();
    screen->show();
    EXPECT_EQ(announcements.countOf(screen), 1);
}

// Set QUIL_ACCESS_GRABS=<folder> to keep the frames as PNGs.
TEST_F(ActivationSuccessTest, FramesAlongTheAnimation) {
    ActivationSuccess* screen = show();
    const QByteArray grabs = qgetenv("QUIL_ACCESS_GRABS");
    // The time already reached. The clock takes differences, so the frames at 300, 700, 1200 and
    // 1800 ms need steps of 300, 400, 500 and 600.
    Duration shown{0};
    for (const Duration at : {Duration(300), Duration(700), Duration(1200), Duration(1800)}) {
        view.clock.advance(at - shown);
        shown = at;
        const QImage frame = test::renderWidget(*screen, screen->size());
        int sparkPixels = 0;
        const QRect drawing = screen->drawingRect();
        for (int y = drawing.top(); y <= drawing.bottom(); ++y) {
            for (int x = drawing.left(); x <= drawing.right(); ++x) {
                const QColor pixel = frame.pixelColor(x, y);
                // Grey and white have nearly equal red and green, so the margin of 40 keeps them
                // out of the count.
                sparkPixels += pixel.red() > pixel.green() + 40 ? 1 : 0;
            }
        }
        EXPECT_GT(sparkPixels, 50) << at.count() << " ms: red fireworks";
        if (!grabs.isEmpty()) {
            frame.save(QStringLiteral("%1/success-%2ms.png").arg(QString::fromLocal8Bit(grabs)).arg(at.count()));
        }
    }
}

}  // namespace
}  // namespace quil
