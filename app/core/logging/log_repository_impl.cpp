/*
 * Prepares the two log files for a new run, working with file descriptors directly so that
 * permissions and symbolic links are under its control. Helpers throw, and init turns whatever
 * they throw into a failed result.
 */
#include "app/core/logging/log_repository_impl.h"

#include "app/core/files/private_folder.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace quil {

namespace {

void ensureFolder(const QString& path) {
    PrivateFolder::ensure(path, QStringLiteral("Creation failed"));
}

// Empties the file, or creates it (with its folder) when missing; either way it is left 0600.
void emptyFile(const QString& path) {
    ensureFolder(QFileInfo(path).absolutePath());
    // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link, so a link's
    // target is not truncated.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The mode given to open applies only to a file it creates; fchmod also narrows one that
    // already existed.
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        throwFileSystemError(QStringLiteral("Cannot open file"), path, error);
    }
    ::close(fd);
}

}  // namespace

QCoro::Task<Result<Unit, LogFailure>> LogRepositoryImpl::init() {
    try {
        ensureFolder(m_paths.workingDir());
        // The first failure ends the sequence, leaving later files untouched.
        emptyFile(m_paths.coreFile());
        emptyFile(m_paths.appFile());
        co_return unit;
    } catch (...) {
        auto error = ErrorPtr::current();
        co_return Failed<LogFailure>(LogFailure::unexpected(error, error ? error->trace() : StackTrace()));
    }
}

}  // namespace quil
