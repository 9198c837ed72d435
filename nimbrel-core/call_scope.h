#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel-core/core_types.h"

namespace nimbrel {

// What a core does for a caller its credentials check let in, by the role `setup` gave it. The
// app's own core does whatever it is asked. The worker's core runs as root for whoever passed
// the helper's client check, and no such check can tell the app from a process of the same user
// made to act as it; so the worker's core does only what the app asks of a worker: the calls the
// app makes of it, Start on the session's profile.json (the file the helper checked) and nothing
// else, and options of the app's own option document. Parse, which writes where it is told, and
// WARP generation belong to the app's core alone.
class CallScope {
public:
    static CallScope inApp();
    // `sessionFolder` as the worker gave it to setup: the helper hands its profile.json out as
    // that same text.
    static CallScope worker(const std::filesystem::path& sessionFolder);

    // Refusals are short English texts of our own that name the call; nothing the caller sent
    // is repeated in them, so they can be logged.
    [[nodiscard]] std::expected<void, std::string> admitsCall(std::string_view method) const;
    [[nodiscard]] std::expected<void, std::string> admitsStart(const StartCommand& command) const;
    [[nodiscard]] std::expected<void, std::string> admitsOptions(std::string_view json) const;

private:
    explicit CallScope(std::optional<std::string> sessionProfile)
        : m_sessionProfile(std::move(sessionProfile)) {}

    // The one profile the worker's core runs; none for the app's core.
    std::optional<std::string> m_sessionProfile;
};

}  // namespace nimbrel
