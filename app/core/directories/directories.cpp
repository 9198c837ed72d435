/*
 * Gives the three folder paths as one line of text.
 */
#include "app/core/directories/directories.h"

namespace quil {

QString Directories::toString() const {
    return QStringLiteral("(baseDir: %1, tempDir: %2, workingDir: %3)").arg(baseDir, tempDir, workingDir);
}

}  // namespace quil
