/*
 * Swaps the process's log sink for one that stores records, then puts the old sink and threshold
 * back on destruction. Lines and fragment searches both work on the copy that records() takes
 * under the mutex.
 */
#include "tests/support/log_capture.h"

namespace quil::test {

LogCapture::LogCapture(LogLevel threshold) : m_previousThreshold(LogOutput::threshold()) {
    m_previous = LogOutput::setSink([this](const LogRecord& record) {
        std::lock_guard lock(m_mutex);
        m_records.push_back(record);
    });
    LogOutput::setThreshold(threshold);
}

LogCapture::~LogCapture() {
    // The installed sink captures this object, so it must be replaced before the records and mutex
    // are destroyed.
    LogOutput::setSink(std::move(m_previous));
    LogOutput::setThreshold(m_previousThreshold);
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(m_mutex);
    return m_records;
}

QStringList LogCapture::lines() const {
    QStringList out;
    // Iterating over a copy leaves the mutex free, so logging can go on meanwhile.
    for (const auto& record : records()) {
        out << logLevelName(record.level) + QLatin1Char('|') + record.loggerName + QLatin1Char('|') +
                   record.message;
    }
    return out;
}

bool LogCapture::contains(const QString& fragment) const {
    for (const auto& record : records()) {
        if (record.message.contains(fragment)) {
            return true;
        }
    }
    return false;
}

}  // namespace quil::test
