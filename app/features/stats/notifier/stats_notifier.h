#pragma once

#include "app/core/container/stream_provider.h"

#include "ncore/core.pb.h"

#include <chrono>

namespace quil {

// The tunnel's traffic figures for the connection controller: the worker core's statistics while
// connected, one empty message otherwise; a failed statistics item shows as one empty message
// and the stream goes on. Kept for `kStatsKeepAlive` after its last listener leaves; a change of
// the running state or of the repository rebuilds it.
class StatsNotifier {
public:
    static constexpr auto kStatsKeepAlive = std::chrono::seconds(10);

    static Stream<ncore::SystemInfo> build(CellRef ref);
};

inline const StreamProvider<ncore::SystemInfo> statsNotifierProvider{"statsNotifierProvider", &StatsNotifier::build,
                                                                     CellLifetime::autoDispose};

}  // namespace quil
