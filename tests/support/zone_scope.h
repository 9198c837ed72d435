#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quil::test {

// Sets the process's time zone (a POSIX TZ text such as "MSK-3") for one test and puts the old
// one back, so local-time results do not depend on the machine.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            m_old = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (m_old) {
            ::setenv("TZ", m_old->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    std::optional<std::string> m_old;
};

}  // namespace quil::test
