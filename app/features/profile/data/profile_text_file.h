#pragma once

#include <QString>

namespace quil {

// Whole-file UTF-8 text of the profile files. Both raise FileSystemException (PathNotFound for a
// missing file or folder).
QString readTextFile(const QString& path);
// Creates or replaces the file atomically and owner-only (0600): content files carry server
// credentials. The folder must exist.
void writeTextFile(const QString& path, const QString& text);

}  // namespace quil
