/*
 * Reads a whole file into memory under a size cap, and replaces a file by filling a `.pending`
 * sibling that is renamed over the target. Both work relative to a folder descriptor and report
 * failure as text. On each failure after the open the descriptor is closed, and a failed write
 * also unlinks the sibling, so the old target stays as it was.
 */
#include "nimbrel-core/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nimbrel {
namespace {

// Reads errno, so it has to run before close or unlinkat, either of which can overwrite it.
std::string reason(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::expected<std::string, std::string> PrivateFile::readAt(int folder,
                                                            const std::filesystem::path& path,
                                                            std::size_t largest) {
    const int fd = ::openat(folder, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::unexpected(reason("cannot open the file"));
    std::string out;
    char buffer[16384];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const auto failure = reason("cannot read the file");
            ::close(fd);
            return std::unexpected(failure);
        }
        if (got == 0)
            break;
        // Checked before appending, so `out` never grows past `largest`; a file of exactly
        // `largest` bytes is still accepted.
        if (out.size() + static_cast<std::size_t>(got) > largest) {
            ::close(fd);
            return std::unexpected("the file is too large");
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return out;
}

std::expected<void, std::string> PrivateFile::writeAt(int folder, const std::filesystem::path& path,
                                                      std::string_view bytes) {
    auto pending = path;
    pending += ".pending";
    const int fd = ::openat(folder, pending.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(reason("cannot create the file"));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const auto failure = reason("cannot write the file");
            ::close(fd);
            ::unlinkat(folder, pending.c_str(), 0);
            return std::unexpected(failure);
        }
        written += static_cast<std::size_t>(n);
    }
    // The mode passed to openat counts only when the file is created, so a leftover sibling gets
    // its 0600 here. The flush comes before the rename so that the target's name does not lead to
    // unwritten data after a crash.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
        const auto failure = reason("cannot flush the file");
        ::close(fd);
        ::unlinkat(folder, pending.c_str(), 0);
        return std::unexpected(failure);
    }
    ::close(fd);
    if (::renameat(folder, pending.c_str(), folder, path.c_str()) != 0) {
        const auto failure = reason("cannot move the file into place");
        ::unlinkat(folder, pending.c_str(), 0);
        return std::unexpected(failure);
    }
    return {};
}

}  // namespace nimbrel
