#pragma once

#include <QString>

namespace quil {

// The app's folders. `workingDir` is the same folder as `baseDir`: the log files, the core's
// files and the profiles live there.
struct Directories {
    QString baseDir;
    QString tempDir;
    QString workingDir;

    friend bool operator==(const Directories&, const Directories&) = default;
    QString toString() const;
};

}  // namespace quil
