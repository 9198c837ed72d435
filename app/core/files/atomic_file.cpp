/*
 * Replaces a file by writing a complete sibling and renaming it over the target. The order is what
 * gives the guarantee: write, flush, set the mode, close, rename, then flush the folder. Both
 * paths must be on one filesystem, since rename() cannot cross between two.
 */
#include "app/core/files/atomic_file.h"

#include "app/core/error/app_error.h"
#include "app/core/files/private_folder.h"

#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quil {

namespace {

// A function-local static is built on first use, so it does not depend on initialisation order
// between source files.
std::function<void(const QString&)>& beforeRenameHook() {
    static std::function<void(const QString&)> hook;
    return hook;
}

// Closes a descriptor on every way out of a scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// write() may accept fewer bytes than asked. With 100 bytes and a first result of 60, the next
// call starts at offset 60 with 40 left. An interrupted call is simply repeated.
void writeAll(int fd, const QByteArray& bytes, const QString& path) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwFileSystemError(QStringLiteral("cannot write file"), path, errno);
        }
        done += n;
    }
}

}  // namespace

void AtomicFile::write(const QString& target, const QString& pending, const QByteArray& bytes,
                       const Options& options) {
    const QByteArray targetPath = target.toUtf8();
    const QByteArray pendingPath = pending.toUtf8();
    const QByteArray folder = QFileInfo(target).absolutePath().toUtf8();

    if (options.folderMode) {
        PrivateFolder::ensure(QString::fromUtf8(folder), QStringLiteral("cannot create folder"),
                              *options.folderMode);
    }

    try {
        {
            // O_TRUNC clears what an interrupted run left behind, and O_NOFOLLOW makes the open
            // fail if the pending path is a symbolic link.
            Fd file{::open(pendingPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                           options.fileMode)};
            if (file.fd < 0) {
                throwFileSystemError(QStringLiteral("cannot open file"), pending, errno);
            }
            writeAll(file.fd, bytes, pending);
            // Flushed before the rename, or a crash could leave the new name pointing at
            // incomplete data.
            if (::fsync(file.fd) != 0) {
                throwFileSystemError(QStringLiteral("cannot flush file"), pending, errno);
            }
            // The mode given to open() is reduced by the umask and ignored for an existing file,
            // so it is set explicitly here.
            if (::fchmod(file.fd, options.fileMode) != 0) {
                throwFileSystemError(QStringLiteral("cannot set file mode"), pending, errno);
            }
        }
        if (auto& hook = beforeRenameHook()) {
            hook(pending);
        }
        if (::rename(pendingPath.constData(), targetPath.constData()) != 0) {
            throwFileSystemError(QStringLiteral("cannot replace file"), target, errno);
        }
    } catch (...) {
        ::unlink(pendingPath.constData());
        // Rethrows the original error, whose number was captured before unlink() could change
        // errno.
        throw;
    }

    Fd dir{::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) {
        // The data is already in place; a folder that cannot be flushed only weakens durability.
        (void)::fsync(dir.fd);
    }
}

void AtomicFile::setBeforeRenameHookForTests(std::function<void(const QString& pending)> hook) {
    beforeRenameHook() = std::move(hook);
}

}  // namespace quil
