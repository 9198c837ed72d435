#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbrel {

// The folders the core was set up with. Paths that arrive over gRPC are used only when they
// lie inside one of them: the plain-text server answers any local process, and the worker's
// core runs as root, so a request must not make the core read or write elsewhere.
class FolderScope {
public:
    FolderScope() = default;
    explicit FolderScope(const std::vector<std::filesystem::path>& folders);

    // The path made absolute and normal, with symbolic links of its existing part resolved;
    // an error when it falls outside every folder.
    [[nodiscard]] std::expected<std::filesystem::path, std::string> resolve(
        const std::string& path) const;

private:
    std::vector<std::filesystem::path> m_folders;
};

}  // namespace nimbrel
