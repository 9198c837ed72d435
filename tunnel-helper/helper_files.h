#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quil::helper {

// File operations of the helper. Everything is opened close-on-exec, so no descriptor of a
// root-only file can reach a worker.
class HelperFiles {
public:
    // The whole file, or none when it cannot be opened or read.
    static std::optional<std::string> read(const std::filesystem::path& path);
    static std::optional<std::string> readDescriptor(int fd);
    // Writes through a pending sibling, flushes and renames; throws std::system_error.
    static void writeAtomically(const std::filesystem::path& target, std::string_view bytes);
    // Writes all bytes, retrying short writes; throws std::system_error.
    static void writeAll(int fd, std::string_view bytes);
};

}  // namespace quil::helper
