/*
 * Maps a requested path to an open folder descriptor plus a file name, then lets PrivateFile read
 * or write relative to that descriptor. The constructor records each usable folder in two
 * spellings; locate compares the request with both as text and, on a match, walks down from the
 * canonical one. Both read and write go through locate first, so the two obey the same rules.
 * Location owns the descriptor and closes it once the file operation has returned.
 */
#include "nimbrel-core/folder_scope.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "nimbrel-core/private_file.h"

namespace nimbrel {

// An open folder below (or at) one of the scope's folders and a file name inside it.
class FolderScope::Location {
public:
    Location(int folder, std::filesystem::path name) : m_folder(folder), m_name(std::move(name)) {}
    // Leaves -1 behind so that only the new owner closes the descriptor; locate depends on this
    // when it moves a Location into its result.
    Location(Location&& other) noexcept
        : m_folder(std::exchange(other.m_folder, -1)), m_name(std::move(other.m_name)) {}
    Location(const Location&) = delete;
    Location& operator=(const Location&) = delete;
    Location& operator=(Location&&) = delete;
    ~Location() {
        if (m_folder >= 0)
            ::close(m_folder);
    }

    int folder() const { return m_folder; }
    const std::filesystem::path& name() const { return m_name; }

private:
    int m_folder;
    std::filesystem::path m_name;
};

namespace {

// The part of `path` below `folder`, when there is one.
std::optional<std::filesystem::path> below(const std::filesystem::path& path,
                                           const std::filesystem::path& folder) {
    // Compares whole components, not characters: below /data/core, /data/core/a.json gives
    // "a.json", while /data/core2/a.json gives "../core2/a.json" and is refused. The folder itself
    // gives "." and is refused too.
    const auto relative = path.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == ".." || relative == ".")
        return std::nullopt;
    return relative;
}

std::string openFailure(int error) {
    switch (error) {
        case ELOOP:
        case ENOTDIR:
            return "the path passes through a symbolic link or a file";
        case ENOENT:
            return "a folder of the path does not exist";
        default:
            return "cannot open a folder of the path: " + std::generic_category().message(error);
    }
}

}  // namespace

FolderScope::FolderScope(const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        // Empty and relative folders are skipped, not reported. If none remain, locate refuses
        // each path as outside.
        if (folder.empty() || !folder.is_absolute())
            continue;
        std::error_code error;
        // Resolves links in the part that exists, so a folder not yet created can still be
        // recorded.
        auto canonical = std::filesystem::weakly_canonical(folder, error);
        if (!error)
            m_folders.push_back(Folder{folder.lexically_normal(), std::move(canonical)});
    }
}

std::expected<FolderScope::Location, std::string> FolderScope::locate(
    const std::string& path) const {
    // An embedded NUL is refused because the system calls stop at it and would open a different
    // path from the one judged.
    if (path.empty() || path.find('\0') != std::string::npos)
        return std::unexpected("the path is empty");
    const std::filesystem::path requested(path);
    if (!requested.is_absolute())
        return std::unexpected("the path is not absolute");
    // Folding ".." before the comparison makes /data/core/../x count as /data/x, which is outside
    // /data/core.
    const auto normal = requested.lexically_normal();
    const Folder* scope = nullptr;
    std::filesystem::path relative;
    for (const auto& folder : m_folders) {
        auto inside = below(normal, folder.given);
        if (!inside)
            inside = below(normal, folder.canonical);
        if (inside) {
            scope = &folder;
            relative = std::move(*inside);
            break;
        }
    }
    if (scope == nullptr)
        return std::unexpected("the path lies outside the core's folders");
    if (!relative.has_filename())
        return std::unexpected("the path names a folder");

    // O_PATH gives a handle that serves only as a starting point for openat, so the folder needs
    // no read permission.
    int current = ::open(scope->canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (current < 0)
        return std::unexpected(openFailure(errno));
    const auto folders = relative.parent_path();
    // For "a/b/c.json" this opens a, then b inside it, and leaves c.json to the caller. Each step
    // closes the parent, so one descriptor is held at the end. A bare file name skips the loop.
    for (const auto& component : folders) {
        const int next =
            ::openat(current, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(current);
        if (next < 0)
            return std::unexpected(openFailure(error));
        current = next;
    }
    return Location(current, relative.filename());
}

std::expected<std::string, std::string> FolderScope::read(const std::string& path,
                                                          std::size_t largest) const {
    // Must stay alive across the PrivateFile call, which works through its descriptor.
    auto location = locate(path);
    if (!location)
        return std::unexpected(location.error());
    return PrivateFile::readAt(location->folder(), location->name(), largest);
}

std::expected<void, std::string> FolderScope::write(const std::string& path,
                                                    std::string_view bytes) const {
    auto location = locate(path);
    if (!location)
        return std::unexpected(location.error());
    return PrivateFile::writeAt(location->folder(), location->name(), bytes);
}

}  // namespace nimbrel
