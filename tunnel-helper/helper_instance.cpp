/*
 * Lets one helper at a time own a folder: claim makes or opens the folder, checks that it is a
 * root-only directory and takes a lock file inside it. The returned object carries the lock, and
 * the sweep is its method, so it needs a successful claim first.
 */
#include "tunnel-helper/helper_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "tunnel-helper/helper_log.h"
#include "tunnel-helper/uuid.h"

namespace quil::helper {

std::expected<HelperInstance, HelperInstance::Refusal> HelperInstance::claim(
    const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(Refusal::unavailable);
    }
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!directory.valid() || ::fstat(directory.get(), &status) != 0) {
        // A symbolic link or a plain file in the folder's place gives ELOOP or ENOTDIR, which is
        // told apart from other failures.
        return std::unexpected(errno == ELOOP || errno == ENOTDIR ? Refusal::insecureFolder
                                                                   : Refusal::unavailable);
    }
    // Checked on the open descriptor rather than the path, so the result holds for the very
    // directory used below. An existing folder must have exactly mode 0700.
    if (!S_ISDIR(status.st_mode) || status.st_uid != 0 || (status.st_mode & 07777) != 0700) {
        return std::unexpected(Refusal::insecureFolder);
    }
    // Opened relative to the checked directory, so the path is not resolved a second time.
    UniqueFd lock(
        ::openat(directory.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) {
        return std::unexpected(Refusal::unavailable);
    }
    // LOCK_NB returns at once instead of waiting for the holder. The lock lasts until the
    // descriptor is closed, hence the move into the result.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        return std::unexpected(errno == EWOULDBLOCK ? Refusal::alreadyRunning
                                                    : Refusal::unavailable);
    }
    return HelperInstance(folder, std::move(lock));
}

void HelperInstance::sweepStaleSessions() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder, error)) {
        const auto name = entry.path().filename().string();
        // The name test spares the lock file. is_directory follows links, so links are excluded
        // separately.
        if (Uuid::isValid(name) && entry.is_directory(error) && !entry.is_symlink(error)) {
            std::filesystem::remove_all(entry.path(), error);
            HelperLog::info("removed session folder " + name + " left by an earlier run");
        }
    }
}

}  // namespace quil::helper
