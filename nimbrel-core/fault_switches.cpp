/*
 * Parses a JSON object of requested failures into switches, then answers questions about them by
 * method or stream name. Parsing is all or nothing: the first bad entry yields an error text and
 * no switches, while absent keys keep their defaults. The environment route goes through the same
 * parser but turns an error into an empty set of switches. The queries only look things up;
 * hanging, dropping or exiting is left to whoever asks.
 */
#include "nimbrel-core/fault_switches.h"

#include <array>
#include <cstdlib>

namespace nimbrel {
namespace {

using nlohmann::ordered_json;

// Each name's position is the numeric value of its MessageKind, which fromJson relies on when it
// casts the index. Keep the size equal to the number of names: a surplus slot would be an empty
// string and would match an empty "fail-start".
constexpr std::array<std::string_view, 15> kMessageKindNames{"EMPTY",
                                                             "EMPTY_CONFIGURATION",
                                                             "START_COMMAND_SERVER",
                                                             "CREATE_SERVICE",
                                                             "START_SERVICE",
                                                             "UNEXPECTED_ERROR",
                                                             "ALREADY_STARTED",
                                                             "ALREADY_STOPPED",
                                                             "INSTANCE_NOT_FOUND",
                                                             "INSTANCE_NOT_STOPPED",
                                                             "INSTANCE_NOT_STARTED",
                                                             "ERROR_BUILDING_CONFIG",
                                                             "ERROR_PARSING_CONFIG",
                                                             "ERROR_READING_CONFIG",
                                                             "ERROR_EXTENSION"};

// Reads an optional list of texts. A missing key gives an empty set, a repeated name is stored
// once, and a single non-text item rejects the whole list. The transparent comparator lets the
// queries search by string_view without building a string.
std::expected<std::set<std::string, std::less<>>, std::string> names(const ordered_json& object,
                                                                     const char* key) {
    std::set<std::string, std::less<>> out;
    const auto found = object.find(key);
    if (found == object.end())
        return out;
    if (!found->is_array())
        return std::unexpected(std::string(key) + " is not a list");
    for (const auto& item : *found) {
        if (!item.is_string())
            return std::unexpected(std::string(key) + " holds a non-text");
        out.insert(item.get<std::string>());
    }
    return out;
}

}  // namespace

std::expected<FaultSwitches, std::string> FaultSwitches::fromJson(const ordered_json& object) {
    if (!object.is_object())
        return std::unexpected("faults are not an object");
    FaultSwitches faults;
    if (const auto failStart = object.find("fail-start"); failStart != object.end()) {
        if (!failStart->is_string())
            return std::unexpected("fail-start is not a text");
        const auto name = failStart->get<std::string>();
        // "START_SERVICE" matches at index 4 and becomes MessageKind::StartService. The match is
        // exact and case-sensitive, and an unknown name leaves m_failStart unset, which the check
        // after the loop turns into an error.
        for (std::size_t i = 0; i < kMessageKindNames.size(); ++i) {
            if (kMessageKindNames[i] == name)
                faults.m_failStart = static_cast<MessageKind>(i);
        }
        if (!faults.m_failStart)
            return std::unexpected("fail-start names no message type");
    }
    if (const auto message = object.find("fail-start-message"); message != object.end()) {
        if (!message->is_string())
            return std::unexpected("fail-start-message is not a text");
        faults.m_failStartMessage = message->get<std::string>();
    }
    if (const auto code = object.find("exit-code"); code != object.end()) {
        // Judged by JSON type, so 70 is accepted while 70.0 and "70" are refused.
        if (!code->is_number_integer())
            return std::unexpected("exit-code is not an integer");
        faults.m_exitCode = code->get<int>();
    }
    // All three lists are read before any is checked; if several are malformed, the error reported
    // is the first in the order hang, drop-stream, exit-on.
    auto hang = names(object, "hang");
    auto drop = names(object, "drop-stream");
    auto exitOn = names(object, "exit-on");
    if (!hang)
        return std::unexpected(hang.error());
    if (!drop)
        return std::unexpected(drop.error());
    if (!exitOn)
        return std::unexpected(exitOn.error());
    faults.m_hang = std::move(*hang);
    faults.m_dropStream = std::move(*drop);
    faults.m_exitOn = std::move(*exitOn);
    return faults;
}

FaultSwitches FaultSwitches::fromEnvironment() {
    const char* text = std::getenv(kEnvironmentVariable);
    if (text == nullptr)
        return {};
    // With exceptions turned off, malformed text gives a discarded value instead of a throw. That
    // value is not an object, so fromJson refuses it and the defaults are returned, just as for an
    // unset variable.
    const auto object = ordered_json::parse(text, nullptr, false);
    auto faults = fromJson(object);
    return faults ? *faults : FaultSwitches{};
}

// The kind decides whether Start fails; a "fail-start-message" given without "fail-start" has no
// effect.
std::optional<CoreReport> FaultSwitches::startFailure() const {
    if (!m_failStart)
        return std::nullopt;
    return CoreReport{CoreState::Stopped, *m_failStart, m_failStartMessage};
}

bool FaultSwitches::hangs(std::string_view method) const {
    return m_hang.contains(method);
}

bool FaultSwitches::drops(std::string_view stream) const {
    return m_dropStream.contains(stream);
}

// An "exit-code" alone ends nothing: the method must also be listed under "exit-on". One code
// serves all the listed methods, 70 unless set.
std::optional<int> FaultSwitches::exitCode(std::string_view method) const {
    if (!m_exitOn.contains(method))
        return std::nullopt;
    return m_exitCode;
}

}  // namespace nimbrel
