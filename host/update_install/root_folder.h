#pragma once

#include "host/update_install/install_failure.h"
#include "tunnel-helper/unique_fd.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quil::host {

// A folder of the installation that only root may change, held open. Every folder from / to the
// installation and in it is opened one step at a time below the one before, without following a
// link, and must be root's and closed to others' writes: anything below a folder a user may
// write could be moved away or replaced while root works in it. Everything after is done
// relative to these descriptors, never by path again.
class RootFolder {
public:
    // The folder at `path` (absolute, without links), reached from /. A folder above it may be
    // open to all when it is root's and sticky (as /tmp is): no user may move root's entries
    // out of it.
    static std::expected<RootFolder, InstallFailure> reach(const std::filesystem::path& path);

    // What stands for a missing folder: none, or a folder made open to all for reading (0755).
    enum class Missing { none, made };

    // The folder `name` below this one, held to the same rule. Anything but a folder there
    // refuses.
    std::expected<std::optional<RootFolder>, InstallFailure> child(
        const std::string& name, Missing missing = Missing::none) const;
    // The folder `name` below this one, which must exist and keep the rule (the installation's
    // own folders).
    std::expected<RootFolder, InstallFailure> requiredChild(const std::string& name) const;

    int fd() const { return m_fd.get(); }
    // Which mount it lies on: files move between folders of one mount alone.
    std::uint64_t mount() const { return m_mount; }
    const std::filesystem::path& path() const { return m_path; }

private:
    RootFolder(helper::UniqueFd fd, std::filesystem::path path, std::uint64_t mount)
        : m_fd(std::move(fd)), m_path(std::move(path)), m_mount(mount) {}

    helper::UniqueFd m_fd;
    std::filesystem::path m_path;
    std::uint64_t m_mount = 0;
};

}  // namespace quil::host
