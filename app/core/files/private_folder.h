#pragma once

#include <QString>

#include <sys/types.h>

namespace quil {

// The app's own folders: made with their missing parents at `mode` (0700: the user's alone), and
// the folder itself set to `mode` when it already exists with another one, so a folder left open
// by an earlier version is closed again. Parents that exist are left as they are, and so is a
// shared folder with the sticky bit (such as /tmp) named by mistake.
class PrivateFolder {
public:
    static constexpr mode_t kMode = 0700;

    // Throws FileSystemException with `failureText`, the path and the OS error number.
    static void ensure(const QString& path, const QString& failureText, mode_t mode = kMode);
};

}  // namespace quil
