/*
 * Checks the function that keeps a message on one line: breaks and control characters become
 * visible escapes, while tabs, Cyrillic letters and backslashes already in the text pass
 * unchanged.
 */
#include "app/core/logging/log_printer.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(LogPrinterTest, OneLineEscapesBreaksAndControlCharactersOnly) {
    const struct {
        QString message;
        QString printed;
    } cases[] = {
        {QStringLiteral("plain text, tabs\tand Кириллица"),
         QStringLiteral("plain text, tabs\tand Кириллица")},
        {QStringLiteral("a\nb"), QStringLiteral("a\\nb")},
        {QStringLiteral("a\r\nb"), QStringLiteral("a\\r\\nb")},
        {QStringLiteral("\x1b[31mred"), QStringLiteral("\\x1B[31mred")},
        {QStringLiteral("nul\x01\x7f"), QStringLiteral("nul\\x01\\x7F")},
        {QString::fromUtf16(u"next\u0085line\u2028sep\u2029para"),
         QStringLiteral("next\\x85line\\u2028sep\\u2029para")},
        {QStringLiteral("a backslash \\n stays as written"),
         QStringLiteral("a backslash \\n stays as written")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogPrinter::oneLine(c.message), c.printed) << c.message.toStdString();
    }
}

}  // namespace
}  // namespace quil
