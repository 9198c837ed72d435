/*
 * Works out the app's folders from Qt's standard locations and creates the ones it owns. The
 * coroutine methods look up the real locations and pass them to the In variants, which work on any
 * given folder; a failed lookup or creation surfaces when the task is awaited.
 */
#include "app/core/directories/app_directories.h"

#include "app/core/files/private_folder.h"

#include <QDir>
#include <QStandardPaths>

#include <cerrno>

namespace quil {

namespace {

void ensureFolder(const QString& path) {
    PrivateFolder::ensure(path, QStringLiteral("Creation failed"));
}

QString supportFolder() {
    const QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Qt gives an empty path when it cannot determine the location. Joined with a file name, it
    // would become a relative path.
    if (path.isEmpty()) {
        throw FileSystemException(QStringLiteral("No application support folder"), path, std::nullopt);
    }
    return path;
}

}  // namespace

Directories AppDirectories::buildIn(const QString& supportDir, const QString& tempDir) {
    // The temporary folder is recorded but not created here.
    Directories directories{supportDir, tempDir, supportDir};
    ensureFolder(directories.baseDir);
    ensureFolder(directories.workingDir);
    return directories;
}

QCoro::Task<Directories> AppDirectories::build() {
    co_return buildIn(supportFolder(), QStandardPaths::writableLocation(QStandardPaths::TempLocation));
}

QString AppDirectories::databaseDirectoryIn(const QString& supportDir) {
    const QString path = QDir(supportDir).filePath(QStringLiteral("quil-database"));
    ensureFolder(path);
    return path;
}

QCoro::Task<QString> AppDirectories::getDatabaseDirectory() {
    co_return databaseDirectoryIn(supportFolder());
}

}  // namespace quil
