/*
 * Chooses the traffic stream from the watched running state, and a change of that state runs build
 * again to choose anew.
 */
#include "app/features/stats/notifier/stats_notifier.h"

#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/stats/data/stats_repository_provider.h"

namespace quil {

namespace {

// Waits for a rebuild: the cell watches what it waits for.
Stream<ncore::SystemInfo> pending() {
    // Emits nothing and never ends, so its canceller is empty.
    return Stream<ncore::SystemInfo>([](SinkPtr<ncore::SystemInfo>) -> Stream<ncore::SystemInfo>::Canceller { return {}; });
}

}  // namespace

Stream<ncore::SystemInfo> StatsNotifier::build(CellRef ref) {
    ref.disposeDelay(kStatsKeepAlive);
    const AsyncValue<bool> running = ref.watch(serviceRunningProvider);
    if (running.hasError()) {
        return Stream<ncore::SystemInfo>::error(running.error());
    }
    if (running.isLoading()) {
        return pending();
    }
    // Read only after the error and loading cases have returned, as a value is needed here.
    if (!*running.value()) {
        return Stream<ncore::SystemInfo>::fromValues({ncore::SystemInfo()});
    }
    // Watched on this branch alone, so a stopped service does not depend on the repository.
    return ref.watch(statsRepositoryProvider)->watchStats().map([](const StatsRepository::StatsResult& result) {
        return result ? *result : ncore::SystemInfo();
    });
}

}  // namespace quil
