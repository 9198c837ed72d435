#pragma once

#include "app/core/container/provider.h"
#include "app/core/db/db.h"
#include "app/core/directories/app_directories.h"

#include <memory>

namespace quil {

// The one database of the run. Made on first use and kept: it reads the directories once (they
// must have loaded; start-up awaits them first) and never rebuilds, so no second connection to
// the file ever exists.
inline const Provider<std::shared_ptr<Db>> dbProvider{
    "dbProvider", [](CellRef ref) {
        const Directories directories = ref.read(appDirectoriesProvider).requireValue();
        return std::make_shared<Db>(Db::Options{
            AppDirectories::databaseDirectoryIn(directories.baseDir), directories.tempDir, {}});
    }};

}  // namespace quil
