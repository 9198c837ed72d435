/*
 * Builds the connection repository from its three watched dependencies and hands it the cell's own
 * handle for later lookups.
 */
#include "app/features/connection/data/connection_repository_provider.h"

#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/connection/data/connection_repository_impl.h"
#include "app/features/profile/data/profile_repository_provider.h"
#include "app/nimbrelcore/nimbrel_core_service_provider.h"

namespace quil {

const Provider<std::shared_ptr<ConnectionRepository>> connectionRepositoryProvider{
    "connectionRepositoryProvider", [](CellRef ref) -> std::shared_ptr<ConnectionRepository> {
        // make_shared is needed, not just handy: the repository's coroutines call
        // shared_from_this, which throws when no shared_ptr owns the object.
        return std::make_shared<ConnectionRepositoryImpl>(ref, ref.watch(nimbrelCoreServiceProvider),
                                                          ref.watch(configOptionRepositoryProvider),
                                                          ref.watch(profilePathResolverProvider));
    }};

}  // namespace quil
