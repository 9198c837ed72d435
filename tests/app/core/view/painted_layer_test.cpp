/*
 * Counts how often a layer is repainted while the motion it follows runs in different ways. Each
 * test starts the motion, steps fake frames and reads a paint counter. The painter never asks for
 * a repaint, so the counts reflect the motion rather than a changed painter.
 */
#include "app/core/view/painted_layer.h"

#include "tests/support/view_test_environment.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;

struct NoPainter {
    bool shouldRepaint(const NoPainter&) const { return false; }
    void paint(QPainter&, QSizeF) const {}
};

// A window with one layer following one cycling Motion, stepped a frame at a time.
class PaintedLayerTest : public ::testing::Test {
protected:
    PaintedLayerTest()
        : layer(new PaintedLayer<NoPainter>({}, "layer", &window)),
          motion(new Motion(view.environment->motionDriver(), 8000ms, 0.0, layer)) {
        window.resize(40, 40);
        layer->setGeometry(window.rect());
        window.show();
        test::FakeClock::drain();
    }

    // Paints of the layer over `length` of frames.
    int paintsOver(Duration length) {
        test::PaintCounter paints(layer);
        view.runFrames(length);
        return paints.count();
    }

    // Declared first so that it outlives the window, and with it the layer and the motion that
    // uses its driver.
    test::ViewTestEnvironment view;
    QWidget window;
    PaintedLayer<NoPainter>* layer;
    Motion* motion;
};

TEST_F(PaintedLayerTest, ASlowCycleRepaintsAtItsOwnPaceAndEveryOtherChangeAtOnce) {
    layer->follow(motion);
    motion->setCycleFrameInterval(100ms);
    motion->repeat();
    EXPECT_EQ(paintsOver(1000ms), 10);

    test::PaintCounter paints(layer);
    // Half the interval has passed, so no cycle repaint is due and the one paint comes from
    // stop().
    view.clock.advance(50ms);
    motion->stop();
    test::FakeClock::drain();
    EXPECT_EQ(paints.count(), 1) << "the freeze shows at once";

    motion->forward(0.0);
    // At the 100 ms cycle pace, 400 ms would give about 4 paints.
    EXPECT_GE(paintsOver(400ms), 20) << "a run that does not cycle moves at the frame rate";
}

TEST_F(PaintedLayerTest, AnUnthrottledMotionRepaintsOnEveryFrame) {
    layer->follow(motion);
    motion->repeat();
    EXPECT_GE(paintsOver(1000ms), 55);
}

}  // namespace
}  // namespace quil
