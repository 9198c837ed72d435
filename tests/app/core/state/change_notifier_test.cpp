/*
 * Checks how ChangeNotifier tells its listeners and then emits its changed signal, above all when
 * a listener alters the notifier during that very call. Counter is a small holder that changes its
 * value and notifies, and ReportedErrors catches errors that do not reach the caller. The cases
 * cover listeners added, cancelled or throwing during a notification, and a holder disposed or
 * deleted by one of its listeners.
 */
#include "app/core/state/change_notifier.h"

#include "app/core/async/spawn.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace quil {
namespace {

class Counter : public ChangeNotifier {
public:
    // The value changes before the notification, so listeners already read the new one.
    void bump() {
        ++value;
        notifyListeners();
    }

    int value = 0;
    int disposals = 0;

protected:
    void disposed() override { ++disposals; }
};

// Collects what reaches the uncaught-error handler while it lives.
class ReportedErrors {
public:
    // The handler captures this, so the object must stay in place while installed. The destructor
    // puts the former handler back before the messages are gone.
    ReportedErrors()
        : m_previous(setUncaughtErrorHandler([this](const ErrorPtr& error) { messages << error->message(); })) {}
    ~ReportedErrors() { setUncaughtErrorHandler(std::move(m_previous)); }

    // Must stay declared above m_previous: members are initialized in this order, and the handler
    // that fills the list is installed while m_previous is initialized.
    QStringList messages;

private:
    UncaughtErrorHandler m_previous;
};

TEST(ChangeNotifierTest, ListenersHearEachNotificationInOrderAndTheSignalFollows) {
    Counter counter;
    QStringList heard;
    auto first = counter.addListener([&]() { heard << QStringLiteral("first %1").arg(counter.value); });
    auto second = counter.addListener([&]() { heard << QStringLiteral("second %1").arg(counter.value); });
    QObject context;
    QObject::connect(&counter, &ChangeNotifier::changed, &context, [&]() { heard << QStringLiteral("signal"); });
    EXPECT_TRUE(counter.hasListeners());

    counter.bump();
    first.cancel();
    counter.bump();

    EXPECT_EQ(heard, (QStringList{"first 1", "second 1", "signal", "second 2", "signal"}));
}

TEST(ChangeNotifierTest, AListenerAddedDuringANotificationHearsOnlyTheNextOne) {
    Counter counter;
    QStringList heard;
    Subscription late;
    Subscription skipped;
    auto adder = counter.addListener([&]() {
        // Adds the late listener on the first bump only; without the check, the second bump would
        // replace it. It misses the first notification and hears the second, when the value is 2.
        if (!late.isActive()) {
            late = counter.addListener([&]() { heard << QStringLiteral("late %1").arg(counter.value); });
        }
        // Removing a listener that has not been told yet keeps this notification from it.
        skipped.cancel();
    });
    skipped = counter.addListener([&]() { heard << QStringLiteral("skipped"); });

    counter.bump();
    EXPECT_TRUE(heard.isEmpty());
    counter.bump();
    EXPECT_EQ(heard, QStringList{"late 2"});
}

TEST(ChangeNotifierTest, AThrowingListenerIsReportedAndTheOthersStillRun) {
    ReportedErrors reported;
    Counter counter;
    int after = 0;
    int signals = 0;
    auto failing = counter.addListener([]() { throw FormatException(QStringLiteral("listener broke")); });
    auto next = counter.addListener([&]() { ++after; });
    QObject context;
    QObject::connect(&counter, &ChangeNotifier::changed, &context, [&]() { ++signals; });

    counter.bump();

    // The error goes to the handler and not out of bump(), so the next listener and the signal
    // still run.
    EXPECT_EQ(reported.messages, QStringList{"listener broke"});
    EXPECT_EQ(after, 1);
    EXPECT_EQ(signals, 1);
}

TEST(ChangeNotifierTest, ADisposeDuringANotificationSilencesTheRestAndEverythingAfter) {
    ReportedErrors reported;
    Counter counter;
    int later = 0;
    int signals = 0;
    auto disposer = counter.addListener([&]() { counter.dispose(); });
    auto next = counter.addListener([&]() { ++later; });
    QObject context;
    QObject::connect(&counter, &ChangeNotifier::changed, &context, [&]() { ++signals; });

    counter.bump();
    EXPECT_TRUE(counter.isDisposed());
    EXPECT_EQ(later, 0);
    EXPECT_EQ(signals, 0);
    EXPECT_FALSE(counter.hasListeners());

    // Work that ends after the dispose may still notify: it is dropped, not an error.
    counter.bump();
    counter.dispose();
    EXPECT_EQ(later + signals, 0);
    // dispose() ran twice, once from the listener and once directly, but the hook is called only
    // the first time.
    EXPECT_EQ(counter.disposals, 1);
    EXPECT_TRUE(reported.messages.isEmpty());

    // Listening to a disposed holder is the caller's mistake.
    EXPECT_THROW(auto ignored = counter.addListener([]() {}), StateError);
    // Unlike addListener, connecting to the signal does not throw; the mistake arrives at the
    // uncaught-error handler.
    QObject::connect(&counter, &ChangeNotifier::changed, &context, []() {});
    ASSERT_EQ(reported.messages.size(), 1);
    EXPECT_TRUE(reported.messages.front().contains(QStringLiteral("after it was disposed")));
}

TEST(ChangeNotifierTest, AHolderDestroyedByItsListenerEndsTheNotificationQuietly) {
    auto* counter = new Counter();
    int later = 0;
    // The object is deleted while its own notification is still running, so after this listener
    // returns the notification must not touch the object's members or call the next listener.
    Subscription deleter = counter->addListener([&]() { delete counter; });
    Subscription next = counter->addListener([&]() { ++later; });
    counter->bump();
    EXPECT_EQ(later, 0);
    // Subscriptions that outlive their holder end harmlessly.
    deleter.cancel();
    next.cancel();
}

}  // namespace
}  // namespace quil
