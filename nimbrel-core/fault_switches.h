#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nimbrel-core/core_types.h"

namespace nimbrel {

// Failures the stand-in core can be told to show, so the app's and the helper's handling of
// a misbehaving core can be tested: refuse Start with a chosen message type, hang a call until
// the caller gives up, end a stream with an error after its first item, or end the process.
// Set through the "stand-in-faults" object of the option document or the environment
// variable NIMBREL_CORE_FAULTS (the same object as JSON text):
//   {"fail-start": "START_SERVICE", "fail-start-message": "...", "hang": ["Parse"],
//    "drop-stream": ["CoreInfoListener"], "exit-on": ["Start"], "exit-code": 70}
class FaultSwitches {
public:
    static constexpr std::string_view kOptionKey = "stand-in-faults";
    static constexpr const char* kEnvironmentVariable = "NIMBREL_CORE_FAULTS";

    [[nodiscard]] static std::expected<FaultSwitches, std::string> fromJson(
        const nlohmann::ordered_json& object);
    // A malformed variable is ignored: the core must still come up for the test to see why.
    [[nodiscard]] static FaultSwitches fromEnvironment();

    [[nodiscard]] std::optional<CoreReport> startFailure() const;
    [[nodiscard]] bool hangs(std::string_view method) const;
    [[nodiscard]] bool drops(std::string_view stream) const;
    [[nodiscard]] std::optional<int> exitCode(std::string_view method) const;

private:
    std::optional<MessageKind> m_failStart;
    std::string m_failStartMessage;
    std::set<std::string, std::less<>> m_hang;
    std::set<std::string, std::less<>> m_dropStream;
    std::set<std::string, std::less<>> m_exitOn;
    int m_exitCode = 70;
};

}  // namespace nimbrel
