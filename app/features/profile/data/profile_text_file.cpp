#include "app/features/profile/data/profile_text_file.h"

#include "app/core/error/app_error.h"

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
    QFile file(path);
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0 ||
        !file.flush()) {
        throwFileSystemError(QStringLiteral("Cannot write file"), path, errno);
    }
}

}  // namespace quil
