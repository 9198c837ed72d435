#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace quil::service {

// The service's one log: a line per start, stop and answered request, to standard error and to
// "service.log" in the data folder. Callers never hand it a token, grant, key or claim secret:
// requests are logged by route name, not by path, because a subscription link's path is its
// token.
class ServiceLog {
public:
    enum class Echo { console, fileOnly };

    explicit ServiceLog(const std::filesystem::path& file, Echo echo = Echo::console);

    void info(std::string_view message);
    void warning(std::string_view message);

private:
    void write(char level, std::string_view message);

    std::mutex m_mutex;
    std::ofstream m_file;
    Echo m_echo;
};

}  // namespace quil::service
