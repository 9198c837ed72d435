#pragma once

#include <QString>

namespace quil {

// Whole-file UTF-8 text of the profile files. Both raise FileSystemException (PathNotFound for a
// missing file or folder).
QString readTextFile(const QString& path);
// Creates or replaces the file.
void writeTextFile(const QString& path, const QString& text);

}  // namespace quil
