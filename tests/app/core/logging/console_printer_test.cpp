/*
 * Checks the text that the console printer makes of a log record. Most cases send one record
 * through a real printer into a string stream and compare the whole output, final newline
 * included. The stack trace case also looks at the list of lines before they are written.
 */
#include "app/core/logging/console_printer.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace quil {
namespace {

LogRecord recordAt(LogLevel level, int micros, const QString& logger, const QString& message) {
    LogRecord record;
    record.level = level;
    record.loggerName = logger;
    record.message = message;
    // QTime holds whole milliseconds only, so 120457 gives 120 here and the last 457 microseconds
    // survive only in the micros field.
    record.time = QDateTime(QDate(2026, 3, 1), QTime(9, 5, 3, micros / 1000));
    record.micros = micros;
    return record;
}

std::string print(const LogRecord& record) {
    std::ostringstream out;
    ConsolePrinter printer(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    printer.onLog(record);
    // The stream is read while the printer still lives, so anything it holds back has to be pushed
    // out first.
    printer.flush();
    return out.str();
}

TEST(ConsolePrinterTest, PrintsTheHeaderLine) {
    EXPECT_EQ(print(recordAt(LogLevel::info, 120000, "bootstrap", "initializing [app info]")),
              "09:05:03.120 [INFO]     [bootstrap] initializing [app info]\n");
}

TEST(ConsolePrinterTest, ShowsMicrosecondsOnlyWhenNotZero) {
    EXPECT_EQ(print(recordAt(LogLevel::info, 120457, "app", "x")), "09:05:03.120457 [INFO]     [app] x\n");
    // 7000 microseconds are exactly 7 ms. The remainder is zero, so three digits are printed,
    // padded to 007.
    EXPECT_EQ(print(recordAt(LogLevel::info, 7000, "app", "x")), "09:05:03.007 [INFO]     [app] x\n");
}

TEST(ConsolePrinterTest, TheLevelColumnIsTenWideForEveryLevel) {
    const struct {
        LogLevel level;
        const char* column;
    } cases[] = {
        {LogLevel::debug, "[DEBUG]   "},
        {LogLevel::info, "[INFO]    "},
        {LogLevel::warning, "[WARNING] "},
        {LogLevel::error, "[ERROR]   "},
    };
    for (const auto& c : cases) {
        // The column text already fills ten characters, as "[INFO]" plus four spaces does. The
        // space before "[app]" is a separator on top of that.
        EXPECT_EQ(print(recordAt(c.level, 0, "app", "m")), std::string("09:05:03.000 ") + c.column + " [app] m\n")
            << c.column;
    }
}

TEST(ConsolePrinterTest, PrintsTheStackTraceButNeverTheError) {
    auto record = recordAt(LogLevel::warning, 120000, "app", "could not save");
    record.error = ErrorPtr::make(StateError(QStringLiteral("disk full")));
    record.trace = StackTrace::current();
    const auto lines = ConsolePrinter::format(record);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "09:05:03.120 [WARNING]  [app] could not save");
    EXPECT_EQ(lines[1], record.trace.toString());
    // The record does carry the error, so its absence from the output is the printer's choice.
    EXPECT_EQ(print(record).find("disk full"), std::string::npos);
}

TEST(ConsolePrinterTest, AMessageThatSpansLinesStaysOnItsEntrysLine) {
    // The break inside the message comes out as a backslash and an n. The only real newline is the
    // one that ends the entry.
    EXPECT_EQ(
        print(recordAt(LogLevel::debug, 0, "ContainerObserver",
                       "didAddProvider : p : line one\nline two")),
        "09:05:03.000 [DEBUG]    [ContainerObserver] didAddProvider : p : line one\\nline two\n");
}

}  // namespace
}  // namespace quil
