#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// The folders the core was set up with, and the only place where paths that arrive over gRPC
// are read or written: a request must not make the core touch anything else, in the app (a
// caller that got past the credentials check) or in the worker (which runs as root).
//
// A path is judged by its text first, so a refused path says nothing about what exists outside.
// Below its folder it is then opened one component at a time without following symbolic links,
// so a link planted or swapped in while the core works cannot lead it out.
class FolderScope {
public:
    FolderScope() = default;
    explicit FolderScope(const std::vector<std::filesystem::path>& folders);

    // The file's bytes, at most `largest` of them.
    [[nodiscard]] std::expected<std::string, std::string> read(const std::string& path,
                                                               std::size_t largest) const;
    // Replaces the file whole with a private (0600) one; its folder must exist.
    [[nodiscard]] std::expected<void, std::string> write(const std::string& path,
                                                         std::string_view bytes) const;

private:
    class Location;
    [[nodiscard]] std::expected<Location, std::string> locate(const std::string& path) const;

    struct Folder {
        std::filesystem::path given;
        std::filesystem::path canonical;
    };
    std::vector<Folder> m_folders;
};

}  // namespace nimbrel
