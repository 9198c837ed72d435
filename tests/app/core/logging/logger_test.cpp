/*
 * Checks how loggers are looked up, named and filtered. Small classes derived from the two logger
 * bases log through their inherited logger, and a capture collects the records as level, name and
 * message. The name comes from the class itself, and the base decides the group.
 */
#include "app/core/logging/logger.h"

#include "app/core/logging/app_logger.h"
#include "app/core/logging/infra_logger.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace quil {
// Test classes stay in an unnamed namespace: a quil::PreferencesEntry<bool, bool> here would share
// its inline members with the real preference entry and replace them at link time.
namespace {

// Neither parameter is used inside; they are there to show up in the logger's name.
template <typename Value, typename Stored>
class PreferencesEntry : public InfraLogger {
public:
    void touch() const { logger().info(QStringLiteral("read")); }
};

class WindowState : public AppLogger {
public:
    void touch() const { logger().info(QStringLiteral("shown")); }
};

TEST(LoggerTest, AskingTwiceForANameGivesTheSameLogger) {
    // Compares addresses: the same object must come back, not an equal one.
    EXPECT_EQ(&Logger::get(QStringLiteral("preferences")), &Logger::get(QStringLiteral("preferences")));
}

TEST(LoggerTest, ClassLoggersAreNamedAfterTheClassWithItsTypeArguments) {
    test::LogCapture capture;
    PreferencesEntry<bool, bool>().touch();
    PreferencesEntry<QString, QString>().touch();
    WindowState().touch();
    EXPECT_EQ(capture.lines(), (QStringList{"Info|PreferencesEntry<bool, bool>|read",
                                            "Info|PreferencesEntry<QString, QString>|read",
                                            "Info|WindowState|shown"}));
    // The lookup by name finds the logger that touch() used above, with the group its base class
    // gave it.
    EXPECT_EQ(Logger::get(QStringLiteral("PreferencesEntry<bool, bool>")).group(), LoggerGroup::infrastructure);
    EXPECT_EQ(Logger::get(QStringLiteral("WindowState")).group(), LoggerGroup::application);
}

TEST(LoggerTest, RecordsBelowTheThresholdAreNotMade) {
    test::LogCapture capture(LogLevel::info);
    int made = 0;
    const auto& logger = Logger::get(QStringLiteral("app"));
    logger.debug(QStringLiteral("hidden"));
    // The message function runs only if the level passes. It counts its calls, so the warning
    // reads "shown 1"; had the debug call run it too, it would read "shown 2".
    logger.log(LogLevel::debug, [&made]() { return QString::number(++made); });
    logger.log(LogLevel::warning, [&made]() { return QStringLiteral("shown %1").arg(++made); });
    EXPECT_EQ(capture.lines(), QStringList{"Warning|app|shown 1"});
    EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace quil
