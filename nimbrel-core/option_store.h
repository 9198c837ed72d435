#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nimbrel-core/core_types.h"
#include "nimbrel-core/fault_switches.h"

namespace nimbrel {

// The options the core acts on, read from the app's option document.
struct CoreOptions {
    int mixedPort = 0;
    bool enableTun = true;
    LogLevel logLevel = LogLevel::Info;
    int mtu = 9000;
    bool strictRoute = false;
    std::string tunStack = "mixed";
    std::string remoteDns = "tcp://8.8.8.8";
    std::string directDns = "1.1.1.1";
    bool bypassLan = false;
};

// Keeps the last accepted option document. A document is accepted whole or not at all: the
// members the core acts on are checked, the rest is kept as sent.
class OptionStore {
public:
    // Deeper documents are refused before they are parsed.
    static constexpr int kDeepest = 16;

    explicit OptionStore(FaultSwitches environmentFaults);

    [[nodiscard]] std::expected<void, std::string> apply(std::string_view json);

    CoreOptions options() const;
    FaultSwitches faults() const;
    nlohmann::ordered_json document() const;

private:
    mutable std::mutex m_mutex;
    nlohmann::ordered_json m_document = nlohmann::ordered_json::object();
    CoreOptions m_options;
    FaultSwitches m_faults;
};

}  // namespace nimbrel
