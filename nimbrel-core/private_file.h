#pragma once

#include <fcntl.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrel {

// Reading and writing the core's files. Writes go to a pending sibling first and are moved
// over the target, so a reader never sees half a profile; files are 0600. A final symbolic
// link is never followed.
class PrivateFile {
public:
    [[nodiscard]] static std::expected<std::string, std::string> read(
        const std::filesystem::path& path, std::size_t largest) {
        return readAt(AT_FDCWD, path, largest);
    }
    [[nodiscard]] static std::expected<void, std::string> write(const std::filesystem::path& path,
                                                                std::string_view bytes) {
        return writeAt(AT_FDCWD, path, bytes);
    }

    // The same with `path` taken relative to the open folder `folder` (a descriptor).
    [[nodiscard]] static std::expected<std::string, std::string> readAt(
        int folder, const std::filesystem::path& path, std::size_t largest);
    [[nodiscard]] static std::expected<void, std::string> writeAt(int folder,
                                                                  const std::filesystem::path& path,
                                                                  std::string_view bytes);
};

}  // namespace nimbrel
