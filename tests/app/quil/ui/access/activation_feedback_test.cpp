/*
 * Checks the sideways shake that marks a failed activation. A changed trigger starts a 480 ms run,
 * offsetAt() turns its progress from 0 to 1 into a shift, and the content is moved by that shift
 * as the test clock advances. With reduced motion the content stays where it rests.
 */
#include "app/quil/ui/access/activation_feedback.h"

#include "app/core/motion/motion.h"
#include "tests/support/view_test_environment.h"

#include <gtest/gtest.h>


namespace quil {
namespace {

using namespace std::chrono_literals;

// The feedback is a child of the window, which deletes it, so the fixture holds plain pointers and
// frees nothing itself.
class ActivationFeedbackTest : public ::testing::Test {
protected:
    ActivationFeedbackTest() {
        content = new QWidget;
        feedback = new ActivationFeedback(view.environment, 0, content, &window);
        window.resize(300, 200);
        feedback->setGeometry(window.rect());
        window.setAttribute(Qt::WA_DontShowOnScreen);
        window.show();
    }

    test::ViewTestEnvironment view;
    QWidget window;
    QWidget* content;
    ActivationFeedback* feedback;
};

// The values follow 9 × sin(6πv) × (1 − v): three full swings whose height shrinks in a straight
// line to zero. At v = 0.25 the sine is −1 and three quarters of the height remain, which gives
// −6.75.
TEST(ActivationFeedbackOffsetTest, ThreeSwingsThatDieAway) {
    const struct {
        double value;
        double offset;
    } cases[] = {
        {0.0, 0.0},
        {1.0 / 12.0, 9.0 * 11.0 / 12.0},  // the first swing's peak, to the right
        {0.25, -9.0 * 0.75},              // the second, to the left
        {1.0 / 3.0, 0.0},
        {5.0 / 12.0, 9.0 * 7.0 / 12.0},   // the third, to the right again
        {0.5, 0.0},
        {0.75, 9.0 * 0.25},
        {1.0, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(ActivationFeedback::offsetAt(c.value), c.offset, 1e-9) << c.value;
    }
}

TEST_F(ActivationFeedbackTest, EachChangeOfTheTriggerShakesTheContentSideways) {
    int shakes = 0;
    QObject::connect(&feedback->motion(), &Motion::runEnded, [&](bool completed) { shakes += completed ? 1 : 0; });
    const QPoint rest = content->pos();

    // The content moves on the frames, every 16 ms.
    feedback->setTrigger(1);
    // 48 of 480 ms is progress 0.1; the shift of 7.7 is rounded to whole pixels.
    view.clock.advance(48ms);
    EXPECT_EQ(content->pos(), rest + QPoint(8, 0)) << "sin(0.6π) × 9 × 0.9 = 7.7; no vertical movement";
    view.clock.advance(80ms);
    EXPECT_EQ(content->pos(), rest + QPoint(-6, 0)) << "sin(1.6π) × 9 × 0.733 = -6.28";
    // A resize lays the content out again, which would put it back at rest if the shift were not
    // applied there too.
    feedback->resize(feedback->size() + QSize(0, 1));
    EXPECT_EQ(content->x(), rest.x() - 6) << "a relayout keeps the shift";
    view.clock.advance(352ms);
    EXPECT_EQ(content->pos(), rest);
    EXPECT_FALSE(feedback->motion().isAnimating()) << "480 ms";

    feedback->setTrigger(1);
    EXPECT_FALSE(feedback->motion().isAnimating()) << "the same count is no new failure";

    feedback->setTrigger(2);
    view.clock.advance(48ms);
    EXPECT_EQ(content->x(), rest.x() + 8) << "a second failure shakes again";
    view.clock.advance(432ms);
    EXPECT_EQ(shakes, 2);
    EXPECT_EQ(content->pos(), rest);
}

TEST_F(ActivationFeedbackTest, NothingMovesWithReducedMotion) {
    const QPoint rest = content->pos();
    view.setAnimationsDisabled(true);
    feedback->setTrigger(1);
    // Twelve steps of 40 ms cover the full 480 ms, so a movement at any stage of a run would be
    // noticed.
    for (int step = 0; step < 12; ++step) {
        view.clock.advance(40ms);
        EXPECT_EQ(content->pos(), rest);
    }
    EXPECT_EQ(feedback->offset(), 0.0);

    view.setAnimationsDisabled(false);
    feedback->setTrigger(2);
    view.clock.advance(48ms);
    ASSERT_NE(content->pos(), rest);
    // The clock does not advance after this, so the change of setting itself has to put the
    // content back.
    view.setAnimationsDisabled(true);
    EXPECT_EQ(content->pos(), rest) << "a shake under way stops where it rests";
    EXPECT_FALSE(feedback->motion().isAnimating());
}

}  // namespace
}  // namespace quil
