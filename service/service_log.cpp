/*
 * Formats each message as one line with local time, milliseconds and level letter, then appends it
 * to the file and, if asked, to standard error. A mutex keeps lines from different threads whole.
 */
#include "service/service_log.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quil::service {

ServiceLog::ServiceLog(const std::filesystem::path& file, Echo echo) : m_echo(echo) {
    m_file.open(file, std::ios::app);
    ::chmod(file.c_str(), 0600);
}

void ServiceLog::info(std::string_view message) {
    write('I', message);
}

void ServiceLog::warning(std::string_view message) {
    write('W', message);
}

void ServiceLog::write(char level, std::string_view message) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%F %T", &local);
    char prefix[48];
    // The stamp takes 19 characters and the full prefix 28, as in "2026-03-01 10:00:00.007 [I] ",
    // so both buffers suffice.
    std::snprintf(prefix, sizeof prefix, "%s.%03lld [%c] ", stamp, static_cast<long long>(millis), level);
    const std::string line = std::string(prefix) + std::string(message) + "\n";
    std::lock_guard lock(m_mutex);
    // If the file could not be opened or a write failed, logging goes on without it.
    if (m_file) {
        m_file << line;
        m_file.flush();
    }
    if (m_echo == Echo::console) {
        std::fputs(line.c_str(), ::stderr);
    }
}

}  // namespace quil::service
