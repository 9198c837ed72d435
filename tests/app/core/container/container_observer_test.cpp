/*
 * Checks the lines ContainerObserver builds for a cell that is added, updated or disposed, and
 * that its events reach the app's logging as debug records. The last test covers cellText, which
 * turns a cell's value into text: a type without a text form of its own must not leak its content.
 */
#include "app/core/container/container_observer.h"

#include "app/core/container/provider.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// A value that holds a secret and has no text form of its own.
struct Grant {
    QString token;
};

// Unlike Grant it has toString(), and its text is taken from there, so the type itself decides
// what may be shown.
struct RedactedGrant {
    QString token;
    QString toString() const { return QStringLiteral("RedactedGrant(token: <redacted>)"); }
};

const Provider<int> portProvider{"portProvider", [](CellRef) { return 2334; }};
const Provider<int> unnamedProvider{"", [](CellRef) { return 1; }};

TEST(ContainerObserverTest, WritesOneLinePerEventWithTheCellsName) {
    EXPECT_EQ(ContainerObserver::addLine(portProvider, "2334").toStdString(), "didAddProvider : portProvider : 2334");
    EXPECT_EQ(ContainerObserver::updateLine(portProvider, "2334", "2335").toStdString(),
              "didUpdateProvider : portProvider : 2334 -> 2335");
    EXPECT_EQ(ContainerObserver::disposeLine(portProvider).toStdString(), "didDisposeProvider : portProvider");
    EXPECT_EQ(unnamedProvider.name().toStdString(), "quil::Provider<int>");
}

TEST(ContainerObserverTest, EventsAreDebugRecordsOfTheAppsLoggingAndGoneAboveDebug) {
    ContainerObserver observer;
    {
        // The block ends this capture before the one with the higher threshold begins, so the two
        // do not overlap.
        test::LogCapture capture(LogLevel::all);
        observer.didAddProvider(portProvider, QStringLiteral("2334"));
        observer.didUpdateProvider(portProvider, QStringLiteral("2334"), QStringLiteral("2335"));
        observer.didDisposeProvider(portProvider);
        // A captured line holds the level, the logger's name and the message, divided by bars.
        EXPECT_EQ(
            capture.lines(),
            (QStringList{
                QStringLiteral("Debug|ContainerObserver|didAddProvider : portProvider : 2334"),
                QStringLiteral(
                    "Debug|ContainerObserver|didUpdateProvider : portProvider : 2334 -> 2335"),
                QStringLiteral("Debug|ContainerObserver|didDisposeProvider : portProvider")}));
    }
    // With the threshold at info, the same calls as above must leave no record at all, since debug
    // lies below it.
    test::LogCapture capture(LogLevel::info);
    observer.didAddProvider(portProvider, QStringLiteral("2334"));
    observer.didDisposeProvider(portProvider);
    EXPECT_TRUE(capture.records().empty());
}

TEST(ContainerObserverTest, ValuesWithoutATextFormNeverShowTheirContent) {
    // What the text looks like is left open; it just must not contain the token.
    EXPECT_FALSE(cellText(Grant{"s3cr3t"}).contains(QStringLiteral("s3cr3t")));
    // A shared pointer must not open a way around the rule, so its text may not show the content
    // of the object it points to.
    EXPECT_FALSE(cellText(std::make_shared<Grant>(Grant{"s3cr3t"})).contains(QStringLiteral("s3cr3t")));
    EXPECT_EQ(cellText(RedactedGrant{"s3cr3t"}), "RedactedGrant(token: <redacted>)");
    EXPECT_EQ(cellText(true), "true");
    // An optional without a value has a text of its own, so a cell holding one can still be
    // logged.
    EXPECT_EQ(cellText(std::optional<int>()), "null");
}

}  // namespace
}  // namespace quil
