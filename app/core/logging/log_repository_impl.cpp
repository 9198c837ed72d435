#include "app/core/logging/log_repository_impl.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace quil {

namespace {

void ensureFolder(const QString& path) {
    errno = 0;
    if (!QDir(path).exists() && !QDir().mkpath(path)) {
        throwFileSystemError(QStringLiteral("Creation failed"), path, errno);
    }
}

// Empties the file, or creates it (with its folder) when missing.
void emptyFile(const QString& path) {
    ensureFolder(QFileInfo(path).absolutePath());
    QFile file(path);
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throwFileSystemError(QStringLiteral("Cannot open file"), path, errno);
    }
}

}  // namespace

QCoro::Task<Result<Unit, LogFailure>> LogRepositoryImpl::init() {
    try {
        ensureFolder(m_paths.workingDir());
        emptyFile(m_paths.coreFile());
        emptyFile(m_paths.appFile());
        co_return unit;
    } catch (...) {
        auto error = ErrorPtr::current();
        co_return Failed<LogFailure>(LogFailure::unexpected(error, error ? error->trace() : StackTrace()));
    }
}

}  // namespace quil
