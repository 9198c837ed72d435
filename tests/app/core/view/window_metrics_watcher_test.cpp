/*
 * Checks that a watcher made for a widget reports resizes of the top-level window around it, and
 * moves to the new window when the widget is reparented.
 */
#include "app/core/view/window_metrics_watcher.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <QWidget>

namespace quil {
namespace {

TEST(WindowMetricsWatcherTest, ToldOfResizesOfTheShownWindowThatHoldsTheWidget) {
    QWidget first;
    auto* widget = new QWidget(&first);
    auto* watcher = new WindowMetricsWatcher(widget);  // the widget owns it
    int changes = 0;
    QObject::connect(watcher, &WindowMetricsWatcher::changed, watcher, [&changes]() { ++changes; });
    first.resize(300, 200);
    first.show();
    test::FakeClock::drain();
    EXPECT_EQ(changes, 0) << "the size a window first shows with is no change";
    widget->resize(10, 10);
    EXPECT_EQ(changes, 0) << "the widget's own size is not the window's";
    first.resize(320, 200);
    EXPECT_EQ(changes, 1);

    QWidget second;
    second.show();
    widget->setParent(&second);
    // setParent hides a widget, so it has to be shown again in the new window.
    widget->show();
    second.resize(500, 500);
    EXPECT_EQ(changes, 2) << "it follows the widget into its new window";
    // The old window no longer counts, so the total stays at 2.
    first.resize(400, 400);
    EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace quil
