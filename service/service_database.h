#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace SQLite {
class Database;
}

namespace quil::service {

// Opens (or makes, 0600) one of the service's SQLite files, creates its tables and checks the
// schema number it was written with: a file of another version is refused rather than changed.
[[nodiscard]] std::expected<std::unique_ptr<SQLite::Database>, std::string> openServiceDatabase(
    const std::filesystem::path& file, const char* tables, int schema);

}  // namespace quil::service
