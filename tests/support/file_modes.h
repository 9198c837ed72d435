#pragma once

#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace quil::test {

// The permission bits of a file or folder (links followed), or -1 when it cannot be read.
inline int fileMode(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        return -1;
    }
    return static_cast<int>(status.st_mode & 07777);
}

// Gives a file or folder the mode an earlier version (or a careless umask) would have left.
inline void setFileMode(const QString& path, int mode) {
    ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));
}

}  // namespace quil::test
