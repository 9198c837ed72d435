#pragma once

#include "app/core/db/db_provider.h"
#include "app/features/profile/data/profile_dao.h"

#include <memory>

namespace quil {

// The profile rows over the run's database, kept for the whole run.
inline const Provider<std::shared_ptr<ProfileDataSource>> profileDataSourceProvider{
    "profileDataSourceProvider", [](CellRef ref) -> std::shared_ptr<ProfileDataSource> {
        return std::make_shared<ProfileDao>(ref.watch(dbProvider));
    }};

}  // namespace quil
