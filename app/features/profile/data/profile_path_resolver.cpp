/*
 * Builds each path anew from the working folder as plain text; nothing here checks the disk or
 * creates the folder.
 */
#include "app/features/profile/data/profile_path_resolver.h"

#include <QDir>

namespace quil {

QString ProfilePathResolver::directory() const {
    return QDir(m_workingDir).filePath(QStringLiteral("configs"));
}

QString ProfilePathResolver::file(const QString& id) const {
    return QDir(directory()).filePath(id + QStringLiteral(".json"));
}

QString ProfilePathResolver::tempFile(const QString& id) const {
    return file(id + QStringLiteral(".tmp"));
}

}  // namespace quil
