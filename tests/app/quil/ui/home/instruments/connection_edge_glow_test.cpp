/*
 * Tests the flash along the screen edges at a new connection: which input changes start it, what
 * ends it early, and what is painted at a given progress. The fixture's show() builds the widget
 * from a first input, setInputs feeds it the changes, and the test clock moves the 800 ms motion
 * by hand so its value can be read at known moments. The free paint() runs the painter without a
 * widget, which serves the pixel checks and gives the reference for the widget's own picture.
 */
#include "app/quil/ui/home/instruments/connection_edge_glow.h"

#include "app/core/motion/motion.h"
#include "app/core/view/accessibility.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "tests/support/golden_image.h"
#include "tests/support/view_test_environment.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <functional>

namespace quil {
namespace {

using namespace std::chrono_literals;

const QColor kRed = QColor::fromRgba(colors::kAccent);

ConnectionEdgeGlowInputs glow(bool connected, bool animate) {
    return {.connected = connected, .animate = animate, .color = kRed};
}

class ConnectionEdgeGlowTest : public ::testing::Test {
protected:
    ConnectionEdgeGlow& show(ConnectionEdgeGlowInputs inputs) {
        // Cases in a loop each start with a new widget. Deleting a child also takes it off window,
        // so no earlier glow stays behind; on the first call the pointer is null, which delete
        // accepts.
        delete subject;
        window.resize(400, 300);
        subject = new ConnectionEdgeGlow(view.environment, inputs, &window);
        subject->setGeometry(window.rect());
        subject->show();
        window.show();
        test::FakeClock::drain();
        return *subject;
    }

    test::ViewTestEnvironment view;
    // Declared after view, so it is destroyed first and takes its child, the subject, with it
    // while the environment the subject was built on still exists.
    QWidget window;
    ConnectionEdgeGlow* subject = nullptr;
};

// The image starts transparent, so the alpha of a pixel is what the painter put there.
QImage paint(double progress, QSize size = {400, 300}) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    ConnectionEdgeGlowPainter::paint(painter, QSizeF(size), progress, kRed);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

TEST_F(ConnectionEdgeGlowTest, FlashesOncePerConnectionInIdleForeground) {
    // A flash needs animate on both before and after the change to connected. Going from (false,
    // false) straight to (true, true) gives none, as the third case shows.
    const struct {
        const char* name;
        ConnectionEdgeGlowInputs from;
        std::vector<ConnectionEdgeGlowInputs> then;
        bool animationsDisabled;
        bool flashes;
    } cases[] = {
        {"connected while animating", glow(false, true), {glow(true, true)}, false, true},
        {"connected under a page, then the page closes", glow(false, false), {glow(true, false), glow(true, true)},
         false, false},
        {"connected as the page closes", glow(false, false), {glow(true, true)}, false, false},
        {"already connected when shown", glow(true, true), {glow(true, true)}, false, false},
        {"animations disabled", glow(false, true), {glow(true, true)}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view.setAnimationsDisabled(c.animationsDisabled);
        show(c.from);
        for (const auto& next : c.then) {
            subject->setInputs(next);
        }
        EXPECT_EQ(subject->motion().isAnimating(), c.flashes);
        // Half of 800 ms, so a running flash reads exactly 0.5 and one that never started stays at
        // 0.0.
        view.clock.advance(400ms);
        EXPECT_EQ(subject->motion().value(), c.flashes ? 0.5 : 0.0);
        view.clock.advance(400ms);
        EXPECT_FALSE(subject->motion().isAnimating()) << "800 ms";
    }
}

TEST_F(ConnectionEdgeGlowTest, ShowsOnlyWhileAFlashDraws) {
    window.resize(400, 300);
    // Built by hand, as the fixture's show() calls show() on the widget itself and would hide
    // whether the glow keeps itself invisible when idle.
    subject = new ConnectionEdgeGlow(view.environment, glow(false, true), &window);
    subject->setGeometry(window.rect());
    window.show();
    test::FakeClock::drain();
    EXPECT_FALSE(subject->isVisible()) << "idle, it draws nothing and stays out of every repaint under it";
    subject->setInputs(glow(true, true));
    view.runFrames(400ms);
    EXPECT_TRUE(subject->isVisible());
    EXPECT_TRUE(test::looksAlike(subject->grab().toImage().convertToFormat(QImage::Format_ARGB32),
                                 paint(subject->motion().value())));
    view.runFrames(400ms);
    ASSERT_FALSE(subject->motion().isAnimating());
    EXPECT_FALSE(subject->isVisible());
}

TEST_F(ConnectionEdgeGlowTest, AFlashEndsAtOnceWhenItsConditionsGo) {
    const struct {
        const char* name;
        std::function<void()> act;
    } cases[] = {
        {"disconnected", [this] { subject->setInputs(glow(false, true)); }},
        {"stop", [this] { subject->stop(); }},
        {"animate off", [this] { subject->setInputs(glow(true, false)); }},
        {"animations disabled", [this] { view.setAnimationsDisabled(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case switches animations off, so each round turns them on again and does not
        // depend on the order of the table.
        view.setAnimationsDisabled(false);
        show(glow(false, true));
        subject->setInputs(glow(true, true));
        // 300 of 800 ms is well inside the flash, so the 0.0 read below can come only from the
        // reset and not from a flash that ran out.
        view.clock.advance(300ms);
        ASSERT_TRUE(subject->motion().isAnimating());
        c.act();
        EXPECT_EQ(subject->motion().value(), 0.0);
        EXPECT_FALSE(subject->motion().isAnimating());
    }
}

TEST_F(ConnectionEdgeGlowTest, ALifecycleChangeLeavesAFlashRunning) {
    show(glow(false, true));
    subject->setInputs(glow(true, true));
    // The widget leaves lifecycle changes alone; ending a flash is up to the animate input, as the
    // case "animate off" above shows.
    view.setLifecycle(AppLifecycleState::inactive);
    EXPECT_TRUE(subject->motion().isAnimating());
}

TEST_F(ConnectionEdgeGlowTest, CornersAndBandsFollowTheShorterSide) {
    // Both follow the shorter side up to a cap: radius is 0.09 of it, at most 40, and depth 0.28
    // of it, at most 150. A side of 300 gives 27 and 84; 500 gives 40 instead of 45, with depth
    // 140; 600 would give 168 and is held at 150.
    const struct {
        QSizeF size;
        double radius;
        double depth;
    } cases[] = {
        {{100, 400}, 9, 28},   {{300, 100}, 9, 28},    {{400, 300}, 27, 84},
        {{500, 900}, 40, 140}, {{1200, 600}, 40, 150}, {{2000, 1000}, 40, 150},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(ConnectionEdgeGlowPainter::cornerRadius(c.size), c.radius) << c.size.width();
        EXPECT_DOUBLE_EQ(ConnectionEdgeGlowPainter::bandDepth(c.size), c.depth) << c.size.width();
    }
}

TEST_F(ConnectionEdgeGlowTest, HalfwayTheEdgesGlowAndTheCentreStaysClear) {
    const QImage half = paint(0.5);
    // One pixel in from the middle of each side of the 400 by 300 image. The centre lies 150 px
    // from the nearest edge, beyond the 84 px bands.
    for (const QPoint edge : {QPoint(200, 1), QPoint(200, 298), QPoint(1, 150), QPoint(398, 150)}) {
        const QColor color = QColor::fromRgba(half.pixel(edge));
        EXPECT_GT(color.alpha(), 60) << edge.x() << "," << edge.y();
        EXPECT_GT(color.red(), color.green() + 60) << "accent red at " << edge.x() << "," << edge.y();
    }
    EXPECT_EQ(qAlpha(half.pixel(200, 150)), 0);
    EXPECT_EQ(qAlpha(half.pixel(0, 0)), 0) << "rounded corners";
    // Both ends of the motion are blank, so the glow neither pops in at the start nor leaves a
    // rest at the end.
    for (const double progress : {0.0, 1.0}) {
        const QImage blank = paint(progress);
        EXPECT_EQ(blank, paint(0.0, {400, 300})) << progress;
        EXPECT_EQ(qAlpha(blank.pixel(200, 1)), 0) << progress;
    }
    EXPECT_DOUBLE_EQ(ConnectionEdgeGlowPainter::intensity(0.5), 1.0);
    // Progress past the end counts as the end.
    EXPECT_DOUBLE_EQ(ConnectionEdgeGlowPainter::intensity(1.5), ConnectionEdgeGlowPainter::intensity(1.0));
}

TEST_F(ConnectionEdgeGlowTest, IsAQuietLayerThatRepaintsOnlyForADifferentInput) {
    // The fixture's explicit show() matters here: an idle glow hides itself, and a hidden widget
    // gets no paint events to count. With animate off, no flash adds repaints of its own.
    show(glow(true, false));
    EXPECT_EQ(subject->objectName(), QStringLiteral("connection-edge-glow"));
    EXPECT_TRUE(subject->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(isHiddenFromAccessibility(subject));
    test::PaintCounter paints(subject);
    // Lets the first paints happen before the count is taken, so only those caused by setInputs
    // are compared.
    test::FakeClock::drain();
    const int before = paints.count();
    subject->setInputs(glow(true, false));
    test::FakeClock::drain();
    EXPECT_EQ(paints.count(), before);
    auto violet = glow(true, false);
    violet.color = QColor::fromRgba(colors::kSmartViolet);
    subject->setInputs(violet);
    test::FakeClock::drain();
    EXPECT_EQ(paints.count(), before + 1);
}

}  // namespace
}  // namespace quil
