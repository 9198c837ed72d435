#include "host/update_install/app_archive_reader.h"

// The reader of update archives, a module of its own so that libarchive and what it brings load
// only when an update is checked (host/update_package.cpp loads it). No Qt, no app code.

// 1 when the gzip-compressed tar read from `fd` (from where it stands) holds at least one entry and
// only folders and regular files under "bin/" and "lib/" with modes within 0755; 0 otherwise.
extern "C" __attribute__((visibility("default"))) int quil_update_archive_holds_only_app_files(int fd) {
    quil::host::AppArchiveReader reader(fd);
    int entries = 0;
    for (;;) {
        switch (reader.next()) {
            case quil::host::AppArchiveReader::Header::member:
                ++entries;
                break;
            case quil::host::AppArchiveReader::Header::end:
                return entries > 0 ? 1 : 0;
            default:
                return 0;
        }
    }
}
