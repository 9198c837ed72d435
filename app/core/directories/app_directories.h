#pragma once

#include "app/core/container/future_provider.h"
#include "app/core/directories/directories.h"

#include <qcoro/qcorotask.h>

namespace quil {

// Finds the app's folders on this platform (the application-data folder stands in for the
// application-support folder) and makes sure the working folder exists.
class AppDirectories {
public:
    static QCoro::Task<Directories> build();
    // The record over the given folders; creates `supportDir` with its parents when missing.
    static Directories buildIn(const QString& supportDir, const QString& tempDir);

    // The database folder, "quil-database" in the support folder, made with its parents.
    static QCoro::Task<QString> getDatabaseDirectory();
    static QString databaseDirectoryIn(const QString& supportDir);
};

inline const FutureProvider<Directories> appDirectoriesProvider{
    "appDirectoriesProvider", [](CellRef) { return AppDirectories::build(); }};

}  // namespace quil
