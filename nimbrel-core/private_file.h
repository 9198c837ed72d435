#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrel {

// Reading and writing the core's files. Writes go to a pending sibling first and are moved
// over the target, so a reader never sees half a profile; files are 0600.
class PrivateFile {
public:
    [[nodiscard]] static std::expected<std::string, std::string> read(
        const std::filesystem::path& path, std::size_t largest);
    [[nodiscard]] static std::expected<void, std::string> write(const std::filesystem::path& path,
                                                                std::string_view bytes);
};

}  // namespace nimbrel
