#include "app/core/files/private_folder.h"

#include "app/core/error/app_error.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <cerrno>

namespace quil {

namespace {

// 0 or the OS error number of the first link of the chain that could not be made.
int makeChain(const QByteArray& folder, mode_t mode) {
    if (::mkdir(folder.constData(), mode) == 0 || errno == EEXIST) {
        return 0;
    }
    const int error = errno;
    if (error != ENOENT) {
        return error;
    }
    const QByteArray parent = QFile::encodeName(QFileInfo(QFile::decodeName(folder)).path());
    if (parent == folder) {
        return error;
    }
    if (const int parentError = makeChain(parent, mode); parentError != 0) {
        return parentError;
    }
    return ::mkdir(folder.constData(), mode) == 0 || errno == EEXIST ? 0 : errno;
}

}  // namespace

void PrivateFolder::ensure(const QString& path, const QString& failureText, mode_t mode) {
    const QByteArray native = QFile::encodeName(path);
    if (const int error = makeChain(native, mode); error != 0) {
        throwFileSystemError(failureText, path, error);
    }
    struct stat status {};
    if (::stat(native.constData(), &status) != 0) {
        throwFileSystemError(failureText, path, errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        throwFileSystemError(failureText, path, ENOTDIR);
    }
    // A shared folder (sticky, as /tmp is) belongs to everyone who uses it: never closed here.
    const bool shared = (status.st_mode & S_ISVTX) != 0;
    if (!shared && (status.st_mode & 07777) != mode && ::chmod(native.constData(), mode) != 0) {
        throwFileSystemError(failureText, path, errno);
    }
}

}  // namespace quil
