#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tunnel-helper/unique_fd.h"

namespace quil::helper {

// Whose files may vouch for code. In the product only root's: a file anyone else owns, or that
// group or others may write, could have been changed after it was signed or checked. A test
// whose build tree is not root's names its folders here; the installed helper names none.
struct FileTrust {
    std::vector<std::filesystem::path> trustedFolders;

    // Why a file with this status at this path is not trusted, or none.
    std::optional<std::string> refusal(const struct stat& status,
                                       const std::filesystem::path& path) const;
};

// Opens files whose paths someone else chose (a client's executable and its signature, the
// core library and what it needs). Nothing here can block on a FIFO or a device or read
// without bound: only a regular, trusted file of at most `maxBytes` is opened.
class TrustedFile {
public:
    // A final symbolic link is refused, except for the kernel's own links of /proc/<pid>/exe.
    enum class FinalLink { refuse, followProcLink };

    // The open descriptor, or why the file was refused. `trustPath` is where the file lives for
    // the trust decision (the path a /proc link names).
    static std::expected<UniqueFd, std::string> open(const std::filesystem::path& path,
                                                     FinalLink finalLink, std::uint64_t maxBytes,
                                                     const FileTrust& trust,
                                                     const std::filesystem::path& trustPath);
    static std::expected<UniqueFd, std::string> open(const std::filesystem::path& path,
                                                     std::uint64_t maxBytes,
                                                     const FileTrust& trust) {
        return open(path, FinalLink::refuse, maxBytes, trust, path);
    }
    // The whole file, read with the same rules.
    static std::expected<std::string, std::string> read(const std::filesystem::path& path,
                                                        std::uint64_t maxBytes,
                                                        const FileTrust& trust);
};

}  // namespace quil::helper
