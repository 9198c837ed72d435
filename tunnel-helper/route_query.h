#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quil::helper {

// Asks the system's route tool which interface carries traffic to one IPv4 address
// ("ip -o -4 route get ADDR"). The tool runs with no environment and no inherited descriptors;
// one that does not answer within the limit is killed.
class RouteQuery {
public:
    static constexpr const char* kRouteTool = "/sbin/ip";
    static constexpr std::size_t kMaxOutputBytes = 8192;

    struct Settings {
        std::filesystem::path tool = kRouteTool;
        // Measured on the monotonic clock, so a clock step cannot stretch or cut it.
        std::chrono::milliseconds limit{2000};
    };

    RouteQuery() = default;
    explicit RouteQuery(Settings settings) : m_settings(std::move(settings)) {}

    // The interface's name. Throws TunnelNetworkError(routeConflict) when the tool hangs, fails
    // or names no interface; std::system_error when it cannot be started or read.
    std::string interfaceFor(const std::string& address) const;

    // The name after "dev" on the first line that has one.
    static std::optional<std::string> parseDevice(std::string_view output);

private:
    Settings m_settings;
};

}  // namespace quil::helper
