#pragma once

#include "app/core/container/future_provider.h"
#include "app/core/container/provider.h"
#include "app/core/container/stream_provider.h"
#include "app/features/profile/data/profile_repository_impl.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace quil {

class Container;

// The profile folder's paths over the working folder; the directories record must have loaded
// (reading this cell before, or after it failed, raises that state's error).
extern const Provider<ProfilePathResolver> profilePathResolverProvider;
extern const Provider<std::shared_ptr<const ProfileParser>> profileParserProvider;
// The expansion of remote lines over the download client.
extern const Provider<std::shared_ptr<const RemoteLineExpander>> remoteLineExpanderProvider;
// What the repository asks of the in-process core, over the run's core service.
extern const Provider<std::shared_ptr<ProfileCoreService>> profileCoreServiceProvider;

// The repository, built once its inputs have loaded and its folder exists. Every failure is a
// VpnOperationFailure naming the input that failed (directories, preferences, appInfo) or
// profileInit.
extern const FutureProvider<std::shared_ptr<ProfileRepository>> profileRepositoryProvider;

// The active record or none; errors of the rows or their mapping are the cell's error state.
extern const StreamProvider<std::optional<ProfileEntity>> activeProfileProvider;

// The repository for a connect. When its last build failed, the failed inputs are built again
// first, then the repository; when it had been built, its folder is made again if it went.
// Raises VpnOperationFailure with the stage of the input that failed.
QCoro::Task<std::shared_ptr<ProfileRepository>> prepareProfileRepositoryForConnect(
    Container& container);

}  // namespace quil
