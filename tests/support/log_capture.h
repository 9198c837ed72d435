#pragma once

#include "app/core/logging/logger.h"

#include <QStringList>

#include <mutex>
#include <vector>

namespace quil::test {

// Collects every record that reaches the log output while it lives, then restores the previous
// output and threshold.
class LogCapture {
public:
    explicit LogCapture(LogLevel threshold = LogLevel::all);
    ~LogCapture();

    std::vector<LogRecord> records() const;
    // "Level|logger|message" per record, for compact assertions.
    QStringList lines() const;
    bool contains(const QString& fragment) const;

private:
    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_records;
    LogOutput::Sink m_previous;
    LogLevel m_previousThreshold;
};

}  // namespace quil::test
