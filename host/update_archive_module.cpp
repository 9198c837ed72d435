#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <memory>
#include <string_view>

// The reader of update archives, a module of its own so that libarchive and what it brings load
// only when an update is checked (host/update_package.cpp loads it). No Qt, no app code.
namespace {

// "bin", "lib" or a path below one of them, in the forms tar writes ("./" before, "/" after a
// folder), with no empty, "." or ".." step and no control character.
bool isAppPath(std::string_view path) {
    if (path.starts_with("./")) {
        path.remove_prefix(2);
    }
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return false;
    }
    bool first = true;
    while (true) {
        const auto slash = path.find('/');
        const std::string_view step = path.substr(0, slash);
        if (step.empty() || step == "." || step == ".." || (first && step != "bin" && step != "lib")) {
            return false;
        }
        for (const char c : step) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                return false;
            }
        }
        first = false;
        if (slash == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(slash + 1);
    }
}

bool isAppEntry(archive_entry* entry) {
    const char* path = archive_entry_pathname(entry);
    const auto type = archive_entry_filetype(entry);
    return path != nullptr && (type == AE_IFREG || type == AE_IFDIR) && archive_entry_hardlink(entry) == nullptr &&
           archive_entry_symlink(entry) == nullptr && (archive_entry_perm(entry) & ~mode_t{0755}) == 0 &&
           isAppPath(path);
}

}  // namespace

// 1 when the gzip-compressed tar read from `fd` (from where it stands) holds at least one entry and
// only folders and regular files under "bin/" and "lib/" with modes within 0755; 0 otherwise.
extern "C" __attribute__((visibility("default"))) int quil_update_archive_holds_only_app_files(int fd) {
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    if (!reader || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK) {
        return 0;
    }
    int entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            return entries > 0 ? 1 : 0;
        }
        // Compressed with gzip, as its name says and the install command reads it.
        if (status != ARCHIVE_OK || archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP ||
            !isAppEntry(entry) || archive_read_data_skip(reader.get()) != ARCHIVE_OK) {
            return 0;
        }
        ++entries;
    }
}
