/*
 * Checks the aura widget on a fake clock and its painter on plain images. The widget tests change
 * the inputs or the environment, advance the time by exact amounts and read two motions: the
 * activation, which sweeps once, and the ambience, which cycles slowly. The painter tests hand
 * those two values over directly as numbers, so they need no running time. Paint counters then tie
 * the halves together, showing how often and where the widget repaints as its motions run.
 */
#include "app/quil/ui/home/instruments/smart_mode_aura.h"

#include "app/core/motion/motion.h"
#include "app/core/view/accessibility.h"
#include "tests/support/golden_image.h"
#include "tests/support/view_test_environment.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPaintEvent>
#include <QPainter>

#include <functional>

namespace quil {
namespace {

using namespace std::chrono_literals;

// The order of the fields matters: the window is destroyed before the environment and deletes its
// child aura first, so the aura never outlives the environment it was built with.
class SmartModeAuraTest : public ::testing::Test {
protected:
    // Can be called repeatedly in one test: the old aura is deleted, so each table case starts
    // with fresh motions in the same window. Deleting the null pointer on the first call does
    // nothing. The window owns the new aura.
    SmartModeAura& show(SmartModeAuraInputs inputs) {
        delete aura;
        window.resize(160, 120);
        aura = new SmartModeAura(view.environment, inputs, &window);
        aura->setGeometry(window.rect());
        aura->show();
        window.show();
        test::FakeClock::drain();
        return *aura;
    }

    test::ViewTestEnvironment view;
    QWidget window;
    SmartModeAura* aura = nullptr;
};

// Starts from a transparent image, so any alpha found afterwards came from the painter. The result
// has straight alpha, which lets the tests compare colour channels even where the light is faint.
QImage paint(bool active, double activation, double ambience, QSize size = {800, 600}) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    SmartModeAuraPainter::paint(painter, QSizeF(size), active, activation, ambience);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

// A sweep needs the active flag to turn on while animate was already on and stays on. Turning both
// on together starts only the ambience.
TEST_F(SmartModeAuraTest, SweepsOnlyWhenSwitchedOnInIdleForeground) {
    const struct {
        const char* name;
        SmartModeAuraInputs from;
        SmartModeAuraInputs to;
        bool sweeps;
    } cases[] = {
        {"switched on while animating", {false, true}, {true, true}, true},
        {"switched on as animate comes back", {false, false}, {true, true}, false},
        {"already on", {true, true}, {true, true}, false},
        {"switched on while not animating", {false, true}, {true, false}, false},
    };
    // Each case builds the aura with the first inputs and then changes them, because inputs given
    // at construction are no switching on. The steps of 1099 ms and 1 ms pin the end of the sweep
    // to exactly 1100 ms.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        show(c.from);
        aura->setInputs(c.to);
        EXPECT_EQ(aura->activation().isAnimating(), c.sweeps);
        EXPECT_EQ(aura->ambience().isCycling(), c.to.active && c.to.animate);
        view.clock.advance(1099ms);
        EXPECT_EQ(aura->activation().isAnimating(), c.sweeps);
        view.clock.advance(1ms);
        EXPECT_FALSE(aura->activation().isAnimating()) << "one sweep of 1100 ms";
    }
}

// Being active from the start is no change, so the activation rests at 0. The ambience runs at
// once: 4000 ms of a 16000 ms cycle gives 0.25.
TEST_F(SmartModeAuraTest, FirstShownWithSmartSelectedItOnlyBreathes) {
    show({true, true});
    EXPECT_FALSE(aura->activation().isAnimating());
    EXPECT_EQ(aura->activation().value(), 0.0);
    EXPECT_TRUE(aura->ambience().isCycling());
    view.clock.advance(4000ms);
    EXPECT_DOUBLE_EQ(aura->ambience().value(), 0.25) << "16 s a cycle";
}

TEST_F(SmartModeAuraTest, StoppingResetsTheSweepAndFreezesTheAmbience) {
    // The lambdas capture the fixture, not the aura, so they act on whichever aura the latest
    // show() made. Only the first case sweeps again on return, since only there does the active
    // flag itself go off and on; the others merely interrupt it.
    const struct {
        const char* name;
        std::function<void(bool)> set;
        bool sweepsBack;
    } cases[] = {
        {"Smart off", [this](bool stop) { aura->setInputs({!stop, true}); }, true},
        {"animate off", [this](bool stop) { aura->setInputs({true, !stop}); }, false},
        {"not resumed",
         [this](bool stop) { view.setLifecycle(stop ? AppLifecycleState::paused : AppLifecycleState::resumed); },
         false},
        {"animations disabled", [this](bool stop) { view.setAnimationsDisabled(stop); }, false},
        {"a page over it", [this](bool stop) { aura->setVisible(!stop); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        show({false, true});
        aura->setInputs({true, true});
        // Half of the 1100 ms sweep, so there is a value to reset. The ambience has reached 550 /
        // 16000, about 0.034, which is what must stay frozen below.
        view.clock.advance(550ms);
        ASSERT_TRUE(aura->activation().isAnimating());
        c.set(true);
        EXPECT_EQ(aura->activation().value(), 0.0);
        EXPECT_FALSE(aura->activation().isAnimating());
        EXPECT_FALSE(aura->ambience().isAnimating());
        const double frozen = aura->ambience().value();
        EXPECT_GT(frozen, 0.0);
        // Time passes while stopped, so an ambience that kept counting in secret would show here
        // or jump on resuming.
        view.clock.advance(2000ms);
        EXPECT_EQ(aura->ambience().value(), frozen);
        // Besides restarting the ambience, this puts the lifecycle and the animation setting back,
        // which belong to the shared environment and would otherwise leak into the next case.
        c.set(false);
        EXPECT_EQ(aura->activation().isAnimating(), c.sweepsBack) << "a sweep only when switched on anew";
        EXPECT_TRUE(aura->ambience().isCycling());
        // 1600 ms is a tenth of the 16 s cycle, hence the 0.1 added to the frozen value.
        view.clock.advance(1600ms);
        EXPECT_NEAR(aura->ambience().value(), frozen + 0.1, 1e-9) << "resumes from where it stood";
    }
}

TEST_F(SmartModeAuraTest, PaintsVioletAtBothEdgesAndNothingInTheMiddle) {
    // With the activation at 0 only the ambience lights the picture, so the edges must glow
    // without help from the sweep.
    const QImage image = paint(true, 0.0, 0.3);
    for (const QPoint edge : {QPoint(0, 150), QPoint(799, 150), QPoint(0, 520), QPoint(799, 520)}) {
        const QColor color = QColor::fromRgba(image.pixel(edge));
        EXPECT_GT(color.alpha(), 20) << edge.x() << "," << edge.y();
        EXPECT_GT(color.blue(), color.green() + 40) << "violet at " << edge.x() << "," << edge.y();
        EXPECT_GT(color.red(), color.green() + 20) << "violet at " << edge.x() << "," << edge.y();
    }
    for (const QPoint middle : {QPoint(400, 150), QPoint(400, 300), QPoint(400, 520)}) {
        EXPECT_EQ(qAlpha(image.pixel(middle)), 0) << middle.y();
    }
    // Inactive wins over the activation: even a value of 0.5 must leave the picture empty.
    const QImage nothing = paint(false, 0.5, 0.3);
    EXPECT_TRUE(nothing.isNull() || nothing == paint(false, 0.0, 0.0));
    EXPECT_EQ(qAlpha(nothing.pixel(0, 150)), 0);
}

TEST_F(SmartModeAuraTest, TheSweepRisesFromTheBottomAndLightsTheEdgesHalfway) {
    const QImage rest = paint(true, 0.0, 0.3);
    const QImage half = paint(true, 0.5, 0.3);
    // Halfway the sweep lobe stands at mid height, at its brightest.
    for (const int x : {0, 799}) {
        EXPECT_GT(qAlpha(half.pixel(x, 300)), qAlpha(rest.pixel(x, 300)) + 20) << x;
    }
    // The ambience is 0.3 in both pictures, so subtracting the resting alpha leaves what the sweep
    // adds. At 0.1 it must add more at y = 560 than at y = 60 of the 600 high picture.
    const QImage early = paint(true, 0.1, 0.3);
    EXPECT_GT(qAlpha(early.pixel(0, 560)) - qAlpha(rest.pixel(0, 560)),
              qAlpha(early.pixel(0, 60)) - qAlpha(rest.pixel(0, 60)))
        << "early on it is near the bottom";
}

TEST_F(SmartModeAuraTest, LobesFadeSmoothlyFromTheCentreToTheRim) {
    QImage image(200, 200, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // The size gives the two radii, and they differ on purpose: a lobe using 90 in both directions
    // would have an alpha near 169 at (100, 122) instead of 100.
    SmartModeAuraPainter::paintLobe(painter, QPointF(100, 100), QSizeF(90, 45), QColor(255, 0, 0, 200));
    painter.end();
    EXPECT_NEAR(qAlpha(image.pixel(100, 100)), 200, 3);
    // u = 0.5 along each radius: 1 − (3u² − 2u³) = 0.5.
    EXPECT_NEAR(qAlpha(image.pixel(145, 100)), 100, 6);
    EXPECT_NEAR(qAlpha(image.pixel(100, 122)), 100, 8);
    // Just past the rim: 92 is beyond the radius of 90, and below, 47 is beyond 45. The alpha must
    // be exactly 0 there, not merely small.
    EXPECT_EQ(qAlpha(image.pixel(192, 100)), 0);
    EXPECT_EQ(qAlpha(image.pixel(100, 147)), 0);
}

// The lobes have two implementations, one drawing through QPainter and one writing pixels. They
// must stay interchangeable, so a change to the shape or colour of one has to be made in the other
// too.
TEST_F(SmartModeAuraTest, TheLobesComputedPixelByPixelAreThePaintersToAStepOfColour) {
    const QSize size(400, 300);
    for (const auto& [activation, ambience] : {std::pair{0.0, 0.0}, std::pair{0.0, 0.37}, std::pair{0.4, 0.8}}) {
        QImage drawn(size, QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the image is read.
            QPainter painter(&drawn);
            SmartModeAuraPainter::paintLobes(painter, QSizeF(size), true, activation, ambience);
        }
        QImage computed(size, QImage::Format_ARGB32_Premultiplied);
        // Red on purpose: fillLobes must overwrite every pixel, including the clear ones, and any
        // pixel it skipped would stay red and fail the comparison.
        computed.fill(Qt::red);
        SmartModeAuraPainter::fillLobes(computed, QPointF(0, 0), 1.0, QSizeF(size), true, activation, ambience);
        int lit = 0;
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x) {
                lit += qAlpha(drawn.pixel(x, y)) > 0 ? 1 : 0;
            }
        }
        // Guards against two blank pictures agreeing with each other; more than 10000 of the
        // 120000 pixels must be lit.
        EXPECT_GT(lit, 10000);
        EXPECT_LE(test::worstChannelDifference(drawn, computed), 2) << "at " << activation << ", " << ambience;
    }
    // A coarse image stands for the points of its pixels' centres; nothing when not active.
    QImage coarse(20, 30, QImage::Format_ARGB32_Premultiplied);
    // Each pixel spans 4 units from the origin (200, 0), so pixel (0, 15) stands for the point
    // (202, 62) and pixel (19, 15) for (278, 62). The image is not filled beforehand, so the
    // function must write the clear pixels as well.
    SmartModeAuraPainter::fillLobes(coarse, QPointF(200, 0), 4.0, QSizeF(size), true, 0.0, 0.0);
    EXPECT_EQ(qAlpha(coarse.pixel(0, 15)), 0) << "the middle of the box";
    EXPECT_GT(qAlpha(coarse.pixel(19, 15)), 0) << "towards the right edge";
    // The same image is used again, and its pixel (19, 15) was lit a moment ago, so a 0 shows that
    // the inactive call clears rather than returns early.
    SmartModeAuraPainter::fillLobes(coarse, QPointF(200, 0), 4.0, QSizeF(size), false, 0.0, 0.0);
    EXPECT_EQ(qAlpha(coarse.pixel(19, 15)), 0);
}

// The widget repaints only these bands, so light outside them would be left stale on screen.
TEST_F(SmartModeAuraTest, NothingIsEverPaintedOutsideTheEdgeBands) {
    for (const QSize size : {QSize(1060, 760), QSize(800, 600), QSize(300, 500), QSize(160, 120)}) {
        const auto bands = SmartModeAuraPainter::lobeBands(QSizeF(size));
        // toAlignedRect rounds outwards, so a pixel the band covers only in part counts as inside.
        const QRegion painted = QRegion(bands[0].toAlignedRect()) + QRegion(bands[1].toAlignedRect());
        if (size.width() >= 800) {
            EXPECT_LT(bands[0].width(), 0.25 * size.width()) << "a wide window's middle is left alone";
        }
        for (const double activation : {0.0, 0.3, 0.5, 0.9}) {
            for (const double ambience : {0.0, 0.2, 0.45, 0.7, 0.95}) {
                const QImage image = paint(true, activation, ambience, size);
                int outside = 0;
                int inside = 0;
                // Every column is read but only each third row, which keeps the 80 pictures of
                // this test affordable.
                for (int y = 0; y < size.height(); y += 3) {
                    for (int x = 0; x < size.width(); ++x) {
                        const bool lit = qAlpha(image.pixel(x, y)) != 0;
                        (painted.contains(QPoint(x, y)) ? inside : outside) += lit ? 1 : 0;
                    }
                }
                EXPECT_EQ(outside, 0) << size.width() << "x" << size.height() << " at " << activation << ", "
                                      << ambience;
                // Without this an empty picture would pass the check for light outside the bands.
                EXPECT_GT(inside, 0);
            }
        }
    }
}

TEST_F(SmartModeAuraTest, BreathingRepaintsTheBandsFiveTimesASecondAndTheSweepEveryFrame) {
    window.resize(800, 600);
    // Created before the window is shown, so it becomes visible along with its parent and needs no
    // show() of its own.
    auto* layer = new SmartModeAura(view.environment, {false, true}, &window);
    layer->setGeometry(window.rect());
    window.show();
    test::FakeClock::drain();
    const auto bands = SmartModeAuraPainter::lobeBands(QSizeF(800, 600));
    const QRegion edges = QRegion(bands[0].toAlignedRect()) + QRegion(bands[1].toAlignedRect());

    layer->setInputs({true, true});
    // Settles the repaint caused by the new inputs, so that the counter below sees only the
    // sweep's frames.
    test::FakeClock::drain();
    ASSERT_TRUE(layer->activation().isAnimating());
    {
        test::PaintCounter sweep(layer);
        view.runFrames(1000ms);
        EXPECT_GE(sweep.count(), 55) << "the sweep at the frame rate";
        // Empty differences both ways mean the repainted region equals the bands exactly.
        EXPECT_TRUE(edges.subtracted(sweep.region()).isEmpty() && sweep.region().subtracted(edges).isEmpty());
    }
    // Together with the 1000 ms above this passes the end of the 1100 ms sweep, leaving only the
    // ambience running.
    view.runFrames(200ms);
    ASSERT_FALSE(layer->activation().isAnimating());
    ASSERT_TRUE(layer->ambience().isCycling());
    {
        test::PaintCounter breathing(layer);
        view.runFrames(2000ms);
        // Five repaints a second over two seconds make 10, with one either way allowed for where
        // the first one falls.
        EXPECT_GE(breathing.count(), 9);
        EXPECT_LE(breathing.count(), 11);
        EXPECT_TRUE(breathing.region().subtracted(edges).isEmpty()) << "only the bands";
    }
    test::PaintCounter frozen(layer);
    // The last breathing repaint may be a fraction of a second old, so stopping paints the frozen
    // value once; after that the count must not move.
    view.setLifecycle(AppLifecycleState::inactive);
    test::FakeClock::drain();
    EXPECT_EQ(frozen.count(), 1) << "where it froze shows at once";
    view.runFrames(1000ms);
    EXPECT_EQ(frozen.count(), 1);
    delete layer;
}

TEST_F(SmartModeAuraTest, IsAQuietLayerThatRepaintsOnlyForADifferentInput) {
    // Active but not animating, so no motion asks for repaints and each one counted comes from an
    // input.
    show({true, false});
    EXPECT_EQ(aura->objectName(), QStringLiteral("smart-mode-aura"));
    EXPECT_TRUE(aura->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(isHiddenFromAccessibility(aura));
    test::PaintCounter paints(aura);
    test::FakeClock::drain();
    const int before = paints.count();
    aura->setInputs({true, false});
    test::FakeClock::drain();
    EXPECT_EQ(paints.count(), before);
    aura->setInputs({false, false});
    test::FakeClock::drain();
    EXPECT_EQ(paints.count(), before + 1);
}

}  // namespace
}  // namespace quil
