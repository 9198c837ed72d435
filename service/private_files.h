#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quil::service {

// The data folder's files. Failures are texts for the log and the exit message; they never
// quote file contents.
namespace private_files {

// Makes the folder (and its parents) if missing and leaves it 0700. Refused when it is not a
// folder owned by this user or cannot be written.
[[nodiscard]] std::expected<void, std::string> prepareFolder(const std::filesystem::path& folder);

// Writes through a pending sibling: write, flush to disk, set the mode, rename, flush the folder.
[[nodiscard]] std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view bytes,
                                                     std::filesystem::perms mode);

// The file's bytes, or nothing when it does not exist. A secret file (`Access::privateOnly`) that
// others may read or write is refused rather than used.
enum class Access { shared, privateOnly };
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& path,
                                                                          Access access);

}  // namespace private_files

}  // namespace quil::service
