#include "nimbrel-core/folder_scope.h"

#include <algorithm>
#include <system_error>

namespace nimbrel {

FolderScope::FolderScope(const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        if (folder.empty())
            continue;
        std::error_code error;
        auto canonical = std::filesystem::weakly_canonical(folder, error);
        if (!error)
            m_folders.push_back(std::move(canonical));
    }
}

std::expected<std::filesystem::path, std::string> FolderScope::resolve(
    const std::string& path) const {
    if (path.empty() || path.find('\0') != std::string::npos) {
        return std::unexpected("the path is empty");
    }
    std::error_code error;
    const auto canonical = std::filesystem::weakly_canonical(std::filesystem::path(path), error);
    if (error)
        return std::unexpected("the path cannot be resolved");
    const bool inside = std::ranges::any_of(m_folders, [&](const auto& folder) {
        const auto relative = canonical.lexically_relative(folder);
        return !relative.empty() && *relative.begin() != "..";
    });
    if (!inside)
        return std::unexpected("the path lies outside the core's folders");
    return canonical;
}

}  // namespace nimbrel
