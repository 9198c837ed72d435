#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <sys/types.h>

namespace quil {

// Private files written whole and atomically: the bytes go to a pending sibling, are flushed,
// get their mode, and are moved over the target; the folder is then flushed so the rename
// survives a crash. A crash at any point leaves either the old file or the new one, never a mix.
class AtomicFile {
public:
    struct Options {
        mode_t fileMode = 0600;
        // When set, the folder is created with this mode if missing and set to it.
        std::optional<mode_t> folderMode = 0700;
    };

    // Throws FileSystemException (with the OS error number) when any step fails; the pending file
    // is removed then, the target left as it was.
    static void write(const QString& target, const QString& pending, const QByteArray& bytes,
                      const Options& options);
    static void write(const QString& target, const QString& pending, const QByteArray& bytes) {
        write(target, pending, bytes, Options{});
    }

    // Test seam: runs after the pending file is complete and before it is moved over the target.
    // A hook that throws simulates a crash at the most delicate moment.
    static void setBeforeRenameHookForTests(std::function<void(const QString& pending)> hook);
};

}  // namespace quil
