/*
 * Reads and writes whole files over raw descriptors, going on after interrupted and partial calls.
 * Reading reports failure as an empty optional, writing throws with the errno of the failed call.
 */
#include "tunnel-helper/helper_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tunnel-helper/unique_fd.h"

namespace quil::helper {
namespace {

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::optional<std::string> HelperFiles::read(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    return readDescriptor(fd.get());
}

// Reads from the descriptor's current offset to the end and leaves it open for the caller. An
// empty file gives an empty string, not none.
std::optional<std::string> HelperFiles::readDescriptor(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            // What was read so far is dropped, so a caller never takes a part for the whole.
            return std::nullopt;
        }
        if (count == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

void HelperFiles::writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throwErrno("write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

void HelperFiles::writeAtomically(const std::filesystem::path& target, std::string_view bytes) {
    // The pending file sits beside the target because rename is atomic only within one file
    // system.
    auto pending = target;
    pending += ".pending";
    // O_EXCL makes the open fail when the pending file exists, so two writers of one target cannot
    // mix their bytes.
    UniqueFd fd(
        ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        throwErrno("open");
    }
    // Cleanup covers only what follows a successful open, so a failed open never unlinks a pending
    // file it did not make.
    try {
        writeAll(fd.get(), bytes);
        // The data must reach the disk before the rename, or a power loss could leave the target's
        // name on an incomplete file.
        if (::fsync(fd.get()) != 0) {
            throwErrno("fsync");
        }
        fd.reset();
        if (::rename(pending.c_str(), target.c_str()) != 0) {
            throwErrno("rename");
        }
    } catch (...) {
        ::unlink(pending.c_str());
        throw;
    }
    // Syncing the folder makes the rename itself durable. It is best effort: the target is already
    // in place, so a failure here is not reported.
    UniqueFd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) {
        ::fsync(folder.get());
    }
}

}  // namespace quil::helper
