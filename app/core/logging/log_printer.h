#pragma once

#include "app/core/logging/logger.h"

namespace quil {

// One output of the logging front end. Printers never report errors to the code that logs: an
// output that cannot be written loses its lines.
class LogPrinter {
public:
    virtual ~LogPrinter() = default;
    virtual void onLog(const LogRecord& record) = 0;
    virtual void flush() {}

    // The record's local time of day: "hh:mm:ss.mmm", plus three digits of microseconds when the
    // sub-millisecond part is not zero.
    static QString timeOfDay(const LogRecord& record);
    // The message on one line: line breaks and other control characters appear as escapes
    // ("\n", "\x1B"), so a value that spans lines, or one a peer chose, can neither split an
    // entry nor pass for an entry of its own or drive the terminal.
    static QString oneLine(const QString& message);
};

}  // namespace quil
