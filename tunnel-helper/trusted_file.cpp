/*
 * Opens files for reading and hands them out only after checking what was really opened. open()
 * gets a descriptor first, then tests type, write permission, owner and size on that descriptor's
 * status, with FileTrust deciding all but the size. read() goes through open() and then collects
 * the bytes under the same limit. Refusals come back as text in the expected value.
 */
#include "tunnel-helper/trusted_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quil::helper {
namespace {

// Compares path components without touching the file system: against /a/b, /a/b/c gives "c" and is
// inside, while /a/bc gives "../bc" and is not. The folder itself gives "." and counts as inside.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && relative.is_relative();
}

}  // namespace

std::optional<std::string> FileTrust::refusal(const struct stat& status,
                                              const std::filesystem::path& path) const {
    if (!S_ISREG(status.st_mode)) {
        return "not a regular file";
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "writable by group or others";
    }
    if (status.st_uid == 0) {
        return std::nullopt;
    }
    // The folders excuse only the owner; the type and write-permission tests above have already
    // applied to these files too.
    for (const auto& folder : trustedFolders) {
        if (inside(path, folder)) {
            return std::nullopt;
        }
    }
    return "not owned by root";
}

std::expected<UniqueFd, std::string> TrustedFile::open(const std::filesystem::path& path,
                                                       FinalLink finalLink,
                                                       std::uint64_t maxBytes,
                                                       const FileTrust& trust,
                                                       const std::filesystem::path& trustPath) {
    // Non-blocking, so opening a FIFO or a device returns at once and fails the checks below.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (finalLink == FinalLink::refuse) {
        flags |= O_NOFOLLOW;
    }
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd.valid()) {
        // With O_NOFOLLOW, a link as the last component makes open fail with ELOOP.
        return std::unexpected(errno == ELOOP ? std::string("a symbolic link")
                                              : std::string("cannot open: ") + std::strerror(errno));
    }
    // Reads the status of the opened file, not of the path, so replacing the path afterwards
    // cannot change which file was checked.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        return std::unexpected(std::string("cannot read its status"));
    }
    if (auto refused = trust.refusal(status, trustPath)) {
        return std::unexpected(std::move(*refused));
    }
    if (static_cast<std::uint64_t>(status.st_size) > maxBytes) {
        return std::unexpected("larger than " + std::to_string(maxBytes) + " bytes");
    }
    return fd;
}

std::expected<std::string, std::string> TrustedFile::read(const std::filesystem::path& path,
                                                          std::uint64_t maxBytes,
                                                          const FileTrust& trust) {
    auto fd = open(path, maxBytes, trust);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const auto count = ::read(fd->get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::unexpected(std::string("cannot read"));
        }
        if (count == 0) {
            // End of file; an empty file gives an empty string, not an error.
            return bytes;
        }
        // The size was checked at open; a file that grows meanwhile is refused, not followed.
        if (bytes.size() + static_cast<std::size_t>(count) > maxBytes) {
            return std::unexpected("larger than " + std::to_string(maxBytes) + " bytes");
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace quil::helper
