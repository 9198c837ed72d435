/*
 * Checks that the trigger wrapped around the home's timer is transparent: input reaches the
 * wrapped child, nothing opens, and assistive technologies find no extra name or action. The
 * fixture builds a window holding a trigger, which in turn holds a counting child, and runs it on
 * a fake clock. Inputs are given at construction and replaced through setInputs(), which also
 * moves the trigger's subscription from one quality controller to the next. The tests read the
 * child's counters, the trigger's open state and the controllers' listener state.
 */
#include "app/quil/ui/home/transport_wheel_trigger.h"

#include "app/quil/domain/transport_quality_controller.h"
#include "tests/support/fake_transport_quality_source.h"
#include "tests/support/view_test_environment.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>

namespace quil {
namespace {

using namespace std::chrono_literals;

// The home's timer group as far as input goes: it counts what reaches it.
class InputCounter final : public QWidget {
public:
    // Strong focus lets the child take keys by click or Tab, while the trigger around it is
    // expected to take no focus at all.
    InputCounter() {
        setFocusPolicy(Qt::StrongFocus);
        setMinimumSize(120, 60);
    }
    int presses = 0;
    int releases = 0;
    int secondaryPresses = 0;
    int keys = 0;
    int contextMenus = 0;

protected:
    // The handlers do not call QWidget's own versions, which would ignore the event and let it
    // travel on to the parent. Here it ends at the child, so a count means the child itself
    // received it.
    void mousePressEvent(QMouseEvent* event) override {
        (event->button() == Qt::RightButton ? secondaryPresses : presses)++;
    }
    // Releases are counted for all buttons together, unlike presses, which are split by button.
    void mouseReleaseEvent(QMouseEvent*) override { ++releases; }
    void keyPressEvent(QKeyEvent*) override { ++keys; }
    void contextMenuEvent(QContextMenuEvent*) override { ++contextMenus; }
};

class TransportWheelTriggerTest : public ::testing::Test {
protected:
    std::shared_ptr<TransportQualityController> makeQuality() {
        auto quality = std::make_shared<TransportQualityController>(
            std::make_shared<test::FakeTransportQualitySource>(), view.clock, view.clock);
        qualities.push_back(quality);
        return quality;
    }

    // All manual transports are offered, but vless-ws alone is available. Without an argument the
    // quality is null, which is the case of a trigger with nothing to listen to.
    TransportWheelTriggerInputs inputs(std::shared_ptr<TransportQualityController> quality = nullptr) {
        return {.quality = std::move(quality),
                .choices = offeredTransportChoices(kManualTransportIds, {QStringLiteral("vless-ws")}),
                .currentTransportId = QStringLiteral("vless-ws"),
                .onSelected = [this](const TransportWheelChoice& choice) { selected << choice.id; }};
    }

    // The child is made without a parent and handed to the trigger, and the window is the
    // trigger's parent, so raw pointers are enough: the window's destruction takes the trigger
    // with it.
    TransportWheelTrigger& show(TransportWheelTriggerInputs given) {
        child = new InputCounter;
        trigger = new TransportWheelTrigger(view.environment, std::move(given), child, &window);
        window.resize(300, 200);
        trigger->setGeometry(20, 20, 200, 100);
        // Must be set before show(): the window then goes through showing and layout without
        // appearing on the screen.
        window.setAttribute(Qt::WA_DontShowOnScreen);
        window.show();
        test::FakeClock::drain();
        return *trigger;
    }

    // The buttons argument is the state after the event, so a release reports no button held while
    // a press reports the pressed one.
    void send(QWidget* target, QEvent::Type type, Qt::MouseButton button) {
        QMouseEvent event(type, QPointF(10, 10), target->mapToGlobal(QPointF(10, 10)), button,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : button, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }

    // Members are destroyed in reverse order, so the window and the trigger in it go first, while
    // the controllers and the environment they refer to still exist.
    test::ViewTestEnvironment view;
    std::vector<std::shared_ptr<TransportQualityController>> qualities;
    QWidget window;
    TransportWheelTrigger* trigger = nullptr;
    InputCounter* child = nullptr;
    QStringList selected;
};

TEST_F(TransportWheelTriggerTest, PassesEveryInputToItsChildAndStaysClosed) {
    show(inputs());
    EXPECT_EQ(trigger->child(), child);
    EXPECT_EQ(trigger->focusPolicy(), Qt::NoFocus);
    // The point lies inside the trigger's rectangle, which spans 20 to 219 across and 20 to 119
    // down in the window.
    test::clickAt(window, QPoint(60, 60));
    send(child, QEvent::MouseButtonPress, Qt::RightButton);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(10, 10), child->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(child, &menu);
    // A long press: held while time passes.
    send(child, QEvent::MouseButtonPress, Qt::LeftButton);
    // Time passes on the fake clock, so a timer waiting for a long press would fire here without a
    // real wait.
    view.clock.advance(2s);
    send(child, QEvent::MouseButtonRelease, Qt::LeftButton);
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Escape, Qt::Key_A}) {
        test::pressKey(child, key);
    }
    // One press comes from the click and one from the long press. The right press is counted apart
    // and gets no release, so releases are two as well.
    EXPECT_EQ(child->presses, 2);
    EXPECT_EQ(child->releases, 2);
    EXPECT_EQ(child->secondaryPresses, 1);
    EXPECT_EQ(child->contextMenus, 1);
    EXPECT_EQ(child->keys, 4);
    EXPECT_FALSE(trigger->isOpen());
    EXPECT_TRUE(trigger->allowsBack());
    EXPECT_TRUE(selected.isEmpty());
}

TEST_F(TransportWheelTriggerTest, AddsNothingForAssistiveTechnologies) {
    show(inputs());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(trigger);
    ASSERT_NE(accessible, nullptr);
    EXPECT_TRUE(accessible->text(QAccessible::Name).isEmpty());
    EXPECT_TRUE(accessible->actionInterface() == nullptr || accessible->actionInterface()->actionNames().isEmpty());
}

// Runs through the events that could close a wheel: a resize, loss of the foreground, a lost mouse
// grab, a refused back and new inputs. With none open, openChanged must stay silent, since a
// listener would otherwise hear of a closing that had no opening.
TEST_F(TransportWheelTriggerTest, ClosingRulesRunHarmlesslyWithoutAWheel) {
    std::vector<bool> openChanges;
    show(inputs());
    QObject::connect(trigger, &TransportWheelTrigger::openChanged, trigger, [&](bool open) { openChanges.push_back(open); });
    window.resize(640, 480);
    test::FakeClock::drain();
    view.setLifecycle(AppLifecycleState::inactive);
    EXPECT_FALSE(trigger->foreground());
    view.setLifecycle(AppLifecycleState::resumed);
    EXPECT_TRUE(trigger->foreground());
    QEvent ungrab(QEvent::UngrabMouse);
    QApplication::sendEvent(child, &ungrab);
    trigger->backRefused();
    trigger->setInputs(inputs());
    test::FakeClock::drain();
    EXPECT_FALSE(trigger->isOpen());
    EXPECT_TRUE(openChanges.empty());
}

// A subscription left behind on a replaced controller would keep calling into the trigger, and
// after deletion into freed memory. The steps cover replacement, a change to no quality at all,
// and destruction.
TEST_F(TransportWheelTriggerTest, ListensToTheQualityItIsGiven) {
    const auto first = makeQuality();
    const auto second = makeQuality();
    show(inputs(first));
    EXPECT_TRUE(first->hasListeners());
    trigger->setInputs(inputs(second));
    test::FakeClock::drain();
    EXPECT_FALSE(first->hasListeners());
    EXPECT_TRUE(second->hasListeners());
    trigger->setInputs(inputs());
    EXPECT_FALSE(second->hasListeners());
    trigger->setInputs(inputs(second));
    // Deleting a child widget also removes it from its parent, so the window does not delete it a
    // second time.
    delete trigger;
    EXPECT_FALSE(second->hasListeners());
}

}  // namespace
}  // namespace quil
