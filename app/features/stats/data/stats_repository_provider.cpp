/*
 * Builds the repository over the core service; watching that cell, not just reading it, ties the
 * repository to the service in use.
 */
#include "app/features/stats/data/stats_repository_provider.h"

#include "app/features/stats/data/stats_repository_impl.h"
#include "app/nimbrelcore/nimbrel_core_service_provider.h"

namespace quil {

const Provider<std::shared_ptr<StatsRepository>> statsRepositoryProvider{
    "statsRepositoryProvider", [](CellRef ref) -> std::shared_ptr<StatsRepository> {
        return std::make_shared<StatsRepositoryImpl>(ref.watch(nimbrelCoreServiceProvider));
    }};

}  // namespace quil
