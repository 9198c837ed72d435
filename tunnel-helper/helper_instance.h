#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tunnel-helper/unique_fd.h"

namespace quil::helper {

// The one running service: a lock in the helper's folder, held for the life of the process, so
// a second helper cannot take over the socket of one that serves. Whatever an earlier helper
// that ended without stopping (a crash, SIGKILL) left in the folder is swept once the lock is
// held, and only then.
class HelperInstance {
public:
    static constexpr const char* kLockName = "helper.lock";

    enum class Refusal { alreadyRunning, insecureFolder, unavailable };

    // Makes the folder (root only, 0700) when missing and takes the lock.
    static std::expected<HelperInstance, Refusal> claim(const std::filesystem::path& folder);

    // Removes session folders left behind: every folder named as a session (a UUID).
    void sweepStaleSessions() const;

private:
    HelperInstance(std::filesystem::path folder, UniqueFd lock)
        : m_folder(std::move(folder)), m_lock(std::move(lock)) {}

    std::filesystem::path m_folder;
    UniqueFd m_lock;
};

}  // namespace quil::helper
