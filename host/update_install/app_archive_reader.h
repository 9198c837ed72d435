#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

struct archive;
struct archive_entry;

namespace quil::host {

// The steps of `path` when it names "bin", "lib" or something below one of them, in the forms
// tar writes ("./" before, "/" after a folder), with no empty, "." or ".." step and no control
// character; none otherwise. The steps point into `path`.
std::optional<std::vector<std::string_view>> appPathSteps(std::string_view path);

// Reads an update archive, a gzip-compressed tar, member by member, for the app's check of a
// download and for the root step that installs it alike. Root unpacks it, so only folders and
// regular files at app paths, with modes within 0755, pass: nothing in it may reach outside the
// app's folders, link anywhere or become set-user-id.
class AppArchiveReader {
public:
    enum class Header { member, end, refused, unreadable };

    // Reads from `fd` where it stands; the descriptor stays the caller's and must outlive this.
    explicit AppArchiveReader(int fd);
    ~AppArchiveReader();
    AppArchiveReader(const AppArchiveReader&) = delete;
    AppArchiveReader& operator=(const AppArchiveReader&) = delete;

    // The next member's header: `member` when it passes (entry() then describes it until the next
    // call), `refused` when it does not, `unreadable` when the archive is broken, cut or not
    // compressed with gzip, as its name says.
    Header next();
    archive_entry* entry() const { return m_entry; }
    // The current member's next bytes: how many were read, 0 at its end, -1 when they cannot be.
    std::ptrdiff_t read(char* buffer, std::size_t size);

private:
    archive* m_reader = nullptr;
    archive_entry* m_entry = nullptr;
    bool m_open = false;
};

}  // namespace quil::host
