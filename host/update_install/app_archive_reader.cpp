/*
 * Walks a gzip-compressed tar one member at a time and judges each header before its data is used.
 * `next` moves to a header and classifies it, `read` then delivers that member's data, and the
 * following `next` skips whatever was left unread. Paths are split into steps by the same function
 * that decides whether they are acceptable.
 */
#include "host/update_install/app_archive_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

namespace quil::host {
namespace {

bool isAppEntry(archive_entry* entry) {
    const char* path = archive_entry_pathname(entry);
    const auto type = archive_entry_filetype(entry);
    // A hard link can carry the type of a regular file, so link targets are checked apart from the
    // type. The mode may hold no bit outside 0755: 0775 leaves 0020 and is refused, and so is a
    // set-user-id bit.
    return path != nullptr && (type == AE_IFREG || type == AE_IFDIR) &&
           archive_entry_hardlink(entry) == nullptr && archive_entry_symlink(entry) == nullptr &&
           (archive_entry_perm(entry) & ~mode_t{0755}) == 0 && appPathSteps(path).has_value();
}

}  // namespace

// "./lib/quil/" gives "lib" and "quil". One leading "./" and one trailing slash are dropped;
// "/bin", "bin//a" and "bin/../a" are refused for an empty or dotted step. The steps are views
// into the caller's text and must not outlive it.
std::optional<std::vector<std::string_view>> appPathSteps(std::string_view path) {
    if (path.starts_with("./")) {
        path.remove_prefix(2);
    }
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return std::nullopt;
    }
    std::vector<std::string_view> steps;
    while (true) {
        const auto slash = path.find('/');
        const std::string_view step = path.substr(0, slash);
        if (step.empty() || step == "." || step == ".." ||
            (steps.empty() && step != "bin" && step != "lib")) {
            return std::nullopt;
        }
        for (const char c : step) {
            // The cast keeps bytes from 0x80 up from comparing as negative, so UTF-8 names pass
            // and control characters do not.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                return std::nullopt;
            }
        }
        steps.push_back(step);
        if (slash == std::string_view::npos) {
            return steps;
        }
        path.remove_prefix(slash + 1);
    }
}

AppArchiveReader::AppArchiveReader(int fd) : m_reader(archive_read_new()) {
    // The chain stops at the first failure, and `next` then reports the archive as unreadable.
    m_open = m_reader != nullptr && archive_read_support_filter_gzip(m_reader) == ARCHIVE_OK &&
             archive_read_support_format_tar(m_reader) == ARCHIVE_OK &&
             archive_read_open_fd(m_reader, fd, 64 * 1024) == ARCHIVE_OK;
}

AppArchiveReader::~AppArchiveReader() {
    if (m_reader != nullptr) {
        archive_read_free(m_reader);
    }
}

AppArchiveReader::Header AppArchiveReader::next() {
    // What is left of the member before is read through, so that a cut in it shows here.
    if (!m_open || (m_entry != nullptr && archive_read_data_skip(m_reader) != ARCHIVE_OK)) {
        return Header::unreadable;
    }
    const int status = archive_read_next_header(m_reader, &m_entry);
    if (status == ARCHIVE_EOF) {
        // No member is current after the end, so a further call has no data to skip.
        m_entry = nullptr;
        return Header::end;
    }
    // Even a libarchive warning counts as unreadable. The filter is asked for because a tar
    // without compression would open too. Clearing `m_open` makes the failure last for later
    // calls.
    if (status != ARCHIVE_OK || archive_filter_code(m_reader, 0) != ARCHIVE_FILTER_GZIP) {
        m_open = false;
        return Header::unreadable;
    }
    return isAppEntry(m_entry) ? Header::member : Header::refused;
}

// Gives 0 at the end of the member and folds libarchive's negative codes into -1.
std::ptrdiff_t AppArchiveReader::read(char* buffer, std::size_t size) {
    const auto count = archive_read_data(m_reader, buffer, size);
    return count < 0 ? -1 : static_cast<std::ptrdiff_t>(count);
}

}  // namespace quil::host
