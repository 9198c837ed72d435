/*
 * Joins fixed file names to the working folder without checking that the files exist.
 */
#include "app/core/logging/log_path_resolver.h"

#include <QDir>

namespace quil {

QString LogPathResolver::appFile() const {
    return QDir(m_workingDir).filePath(QStringLiteral("app.log"));
}

QString LogPathResolver::coreFile() const {
    return QDir(m_workingDir).filePath(QStringLiteral("box.log"));
}

}  // namespace quil
