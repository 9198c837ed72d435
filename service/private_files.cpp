/*
 * Creates the private data folder and reads and replaces the files in it, reporting failures as
 * "path: reason" texts. A write goes to a sibling file first and takes the real name only once
 * complete, so a reader sees the old bytes or the new ones, not a mixture. A read checks the
 * file's type, and for private files its mode and owner, before opening it.
 */
#include "service/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace quil::service::private_files {

namespace {

std::string failure(const std::filesystem::path& path, const std::string& what) {
    return path.string() + ": " + what;
}

// Reads errno, so call it before any other call that could change it.
std::string systemError() {
    return std::strerror(errno);
}

// A rename changes the folder's entries, which need their own fsync to survive a power cut.
bool syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

std::expected<void, std::string> prepareFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return std::unexpected(failure(folder, error.message()));
    }
    struct stat info {};
    // lstat reports a symbolic link as itself, so a link standing in for the folder is refused.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::unexpected(failure(folder, "not a folder"));
    }
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(failure(folder, "owned by another user"));
    }
    // The mode is set before access is tested, so an owned folder left at 0500 becomes 0700 and
    // passes.
    if (::chmod(folder.c_str(), 0700) != 0 || ::access(folder.c_str(), W_OK | X_OK) != 0) {
        return std::unexpected(failure(folder, systemError()));
    }
    return {};
}

std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view bytes,
                                       std::filesystem::perms mode) {
    // "ca.pem" is written as "ca.pem.pending" in the same folder, because rename cannot move a
    // file between file systems.
    const std::filesystem::path pending = path.string() + ".pending";
    // O_TRUNC drops what an interrupted write left behind, and O_NOFOLLOW fails if the name is a
    // symbolic link.
    const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return std::unexpected(failure(pending, systemError()));
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        // One call may take only part of the data: if 6 of 10 bytes go out, the next call starts
        // at offset 6 with 4 left.
        const ssize_t step = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (step < 0 && errno == EINTR) {
            continue;
        }
        if (step <= 0) {
            // The reason is saved first, since close and unlink may overwrite errno.
            const std::string why = systemError();
            ::close(fd);
            ::unlink(pending.c_str());
            return std::unexpected(failure(pending, why));
        }
        written += static_cast<std::size_t>(step);
    }
    // fchmod is not narrowed by the umask, so the file gets exactly the requested mode before it
    // appears under its real name.
    const bool flushed = ::fsync(fd) == 0 && ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    ::close(fd);
    if (!flushed || ::rename(pending.c_str(), path.c_str()) != 0) {
        const std::string why = systemError();
        ::unlink(pending.c_str());
        return std::unexpected(failure(path, why));
    }
    // A bare file name has an empty parent, which means the current folder. The rename is already
    // done here, so an error does not mean the old contents remain.
    if (!syncFolder(path.parent_path().empty() ? "." : path.parent_path())) {
        return std::unexpected(failure(path.parent_path(), systemError()));
    }
    return {};
}

std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& path, Access access) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            // A missing file is a success without a value, so callers can tell it from a file they
            // failed to read.
            return std::optional<std::string>();
        }
        return std::unexpected(failure(path, systemError()));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(failure(path, "not a regular file"));
    }
    // 077 covers the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
    if (access == Access::privateOnly && ((info.st_mode & 077) != 0 || info.st_uid != ::geteuid())) {
        return std::unexpected(failure(path, "readable by others; refusing to use it"));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(failure(path, "unreadable"));
    }
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Fewer bytes than lstat reported is an error, not a shortened result. An empty file yields an
    // empty string.
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) {
        return std::unexpected(failure(path, "unreadable"));
    }
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace quil::service::private_files
