/*
 * Holds the text helpers that printers share: one renders the time from the record's clock fields,
 * the other makes a message safe to print on one line. Neither keeps state.
 */
#include "app/core/logging/log_printer.h"

#include <algorithm>

namespace quil {

QString LogPrinter::timeOfDay(const LogRecord& record) {
    const QTime time = record.time.time();
    // The field counts microseconds within the whole second, so 45120 splits into 045 milliseconds
    // and 120 microseconds, giving ".045120".
    const int micros = record.micros % 1000;
    QString text = QStringLiteral("%1:%2:%3.%4")
                       .arg(time.hour(), 2, 10, QLatin1Char('0'))
                       .arg(time.minute(), 2, 10, QLatin1Char('0'))
                       .arg(time.second(), 2, 10, QLatin1Char('0'))
                       .arg(record.micros / 1000, 3, 10, QLatin1Char('0'));
    if (micros != 0) {
        text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
    }
    return text;
}

QString LogPrinter::oneLine(const QString& message) {
    // Tab passes unchanged. Beyond ASCII, 0x85, 0x2028 and 0x2029 are listed because Unicode
    // treats them as line breaks too.
    const auto needsEscape = [](QChar c) {
        const char16_t u = c.unicode();
        return (u < 0x20 && u != u'\t') || u == 0x7F || u == 0x85 || u == 0x2028 || u == 0x2029;
    };
    if (std::none_of(message.begin(), message.end(), needsEscape)) {
        return message;
    }
    QString out;
    out.reserve(message.size() + 8);
    for (const QChar c : message) {
        if (!needsEscape(c)) {
            out += c;
        } else if (c == u'\n') {
            out += QStringLiteral("\\n");
        } else if (c == u'\r') {
            out += QStringLiteral("\\r");
        } else if (c.unicode() < 0x100) {
            // Padding keeps two digits, so 0x7 becomes "\x07".
            out += QStringLiteral("\\x") +
                   QString::number(c.unicode(), 16).toUpper().rightJustified(2, u'0');
        } else {
            // Only 0x2028 and 0x2029 get this far.
            out += QStringLiteral("\\u") +
                   QString::number(c.unicode(), 16).toUpper().rightJustified(4, u'0');
        }
    }
    return out;
}

}  // namespace quil
