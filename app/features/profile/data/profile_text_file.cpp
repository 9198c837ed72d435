#include "app/features/profile/data/profile_text_file.h"

#include "app/core/error/app_error.h"
#include "app/core/files/atomic_file.h"

#include <QFile>

#include <cerrno>

namespace quil {

QString readTextFile(const QString& path) {
    QFile file(path);
    errno = 0;
    if (!file.open(QIODevice::ReadOnly)) {
        throwFileSystemError(QStringLiteral("Cannot open file"), path, errno);
    }
    return QString::fromUtf8(file.readAll());
}

void writeTextFile(const QString& path, const QString& text) {
    // The folder is the repository's to make (a removed one is made again by `init`), so a
    // missing folder fails the write rather than being recreated here.
    AtomicFile::write(path, path + QStringLiteral(".pending"), text.toUtf8(),
                      AtomicFile::Options{.fileMode = 0600, .folderMode = std::nullopt});
}

}  // namespace quil
