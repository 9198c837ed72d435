#pragma once

#include "app/core/container/provider.h"
#include "app/core/directories/app_directories.h"

#include <QString>

namespace quil {

// Where the log files live: both in the working folder.
class LogPathResolver {
public:
    explicit LogPathResolver(QString workingDir) : m_workingDir(std::move(workingDir)) {}

    const QString& workingDir() const { return m_workingDir; }
    // "app.log", written by the file printer.
    QString appFile() const;
    // "box.log", written by the VPN core; the app only creates or empties it.
    QString coreFile() const;

    friend bool operator==(const LogPathResolver&, const LogPathResolver&) = default;

private:
    QString m_workingDir;
};

// The directories must have loaded (start-up awaits them first).
inline const Provider<LogPathResolver> logPathResolverProvider{
    "logPathResolverProvider", [](CellRef ref) {
        return LogPathResolver(ref.watch(appDirectoriesProvider).requireValue().workingDir);
    }};

}  // namespace quil
