/*
 * Walks folder paths one openat at a time, each relative to the descriptor opened before it, and
 * judges owner and mode from the opened descriptor. reach starts at "/" and yields the first
 * RootFolder; child goes one name further down from it, and requiredChild turns an absent folder
 * into a refusal. Each result keeps its descriptor open and carries the mount number that callers
 * compare before they rename files into it.
 */
#include "host/update_install/root_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace quil::host {
namespace {

namespace fs = std::filesystem;
using helper::UniqueFd;

// Opening a folder this way cannot block, not even on a FIFO in its place.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether a root-owned folder that others may write passes by its sticky bit. reach allows this
// above its target, never for the target itself.
enum class Sticky { refuse, allowRoots };

InstallFailure notRoots(const fs::path& path) {
    return {
        ExitStatus::notRootsInstallation,
        "папка " + path.string() + " должна принадлежать root и быть закрыта для записи другим"};
}

// The owner is tested first, so a user's sticky folder fails under either rule. For root's
// folders, 0755 passes, 0775 fails, and 1777 passes with allowRoots alone.
bool onlyRootMayChange(const struct statx& status, Sticky sticky) {
    if (!S_ISDIR(status.stx_mode) || status.stx_uid != 0) {
        return false;
    }
    return (status.stx_mode & (S_IWGRP | S_IWOTH)) == 0 ||
           (sticky == Sticky::allowRoots && (status.stx_mode & S_ISVTX) != 0);
}

// A file moves by rename only within one mount, which a kernel without mount ids tells by the
// device alone.
std::uint64_t mountOf(const struct statx& status) {
    // The kernel sets this mask bit when it has filled in stx_mnt_id; without the test, an
    // unfilled zero would make all mounts look the same.
    return (status.stx_mask & STATX_MNT_ID) != 0
               ? status.stx_mnt_id
               : makedev(status.stx_dev_major, status.stx_dev_minor);
}

// The folder `name` below `at` and its status, or the error number of the open.
std::expected<std::pair<UniqueFd, struct statx>, int> openFolder(int at, const char* name) {
    UniqueFd fd(::openat(at, name, kFolderFlags));
    struct statx status {};
    // The empty name with AT_EMPTY_PATH asks about the descriptor itself, so the status belongs to
    // the folder held, even if its name has since been moved.
    if (!fd.valid() || ::statx(fd.get(), "", AT_EMPTY_PATH,
                               STATX_TYPE | STATX_MODE | STATX_UID | STATX_MNT_ID, &status) != 0) {
        return std::unexpected(errno);
    }
    return std::pair{std::move(fd), status};
}

}  // namespace

std::expected<RootFolder, InstallFailure> RootFolder::reach(const fs::path& path) {
    std::vector<std::string> steps;
    for (const auto& step : path.relative_path()) {
        // A trailing slash gives an empty last step, so "/opt/app/" is refused while "/opt/app"
        // goes on.
        if (step.empty() || step == "." || step == "..") {
            return std::unexpected(notRoots(path));
        }
        steps.push_back(step.string());
    }
    if (!path.is_absolute()) {
        return std::unexpected(notRoots(path));
    }
    fs::path reached = "/";
    auto folder = openFolder(AT_FDCWD, "/");
    // For "/opt/app", index 0 checks "/", 1 checks "/opt" and 2 checks "/opt/app" strictly, then
    // returns it.
    for (std::size_t index = 0;; ++index) {
        const Sticky sticky = index < steps.size() ? Sticky::allowRoots : Sticky::refuse;
        if (!folder || !onlyRootMayChange(folder->second, sticky)) {
            return std::unexpected(notRoots(reached));
        }
        if (index == steps.size()) {
            return RootFolder(std::move(folder->first), reached, mountOf(folder->second));
        }
        reached /= steps[index];
        folder = openFolder(folder->first.get(), steps[index].c_str());
    }
}

std::expected<std::optional<RootFolder>, InstallFailure> RootFolder::child(const std::string& name,
                                                                           Missing missing) const {
    const fs::path path = m_path / name;
    auto folder = openFolder(m_fd.get(), name.c_str());
    if (!folder && folder.error() == ENOENT && missing == Missing::made) {
        // The umask (077) takes the readers' bits at the making; they are given once it is open.
        if (::mkdirat(m_fd.get(), name.c_str(), 0700) != 0) {
            return std::unexpected(InstallFailure{
                ExitStatus::failed,
                "не удалось создать папку " + path.string() + ": " + std::strerror(errno)});
        }
        // This call takes the default Missing::none, so it recurses once at most, and the new
        // folder passes the same checks as an existing one.
        auto made = child(name);
        if (made && *made && ::fchmod((*made)->fd(), 0755) != 0) {
            return std::unexpected(
                InstallFailure{ExitStatus::failed, "не удалось создать папку " + path.string()});
        }
        return made;
    }
    if (!folder && folder.error() == ENOENT) {
        return std::nullopt;
    }
    if (!folder && (folder.error() == ENOTDIR || folder.error() == ELOOP)) {
        return std::unexpected(InstallFailure{
            ExitStatus::failed,
            "на месте " + path.string() + " должна быть папка; ничего не установлено"});
    }
    if (!folder) {
        return std::unexpected(InstallFailure{
            ExitStatus::failed,
            "не удалось открыть папку " + path.string() + ": " + std::strerror(folder.error())});
    }
    if (!onlyRootMayChange(folder->second, Sticky::refuse)) {
        return std::unexpected(notRoots(path));
    }
    return RootFolder(std::move(folder->first), path, mountOf(folder->second));
}

std::expected<RootFolder, InstallFailure> RootFolder::requiredChild(const std::string& name) const {
    auto folder = child(name);
    // Any failure of child, not just absence, becomes the notRootsInstallation status here.
    if (!folder || !*folder) {
        return std::unexpected(notRoots(m_path / name));
    }
    return std::move(**folder);
}

}  // namespace quil::host
