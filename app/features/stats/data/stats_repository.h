#pragma once

#include "app/core/async/stream.h"
#include "app/core/utils/result.h"
#include "app/features/stats/model/stats_failure.h"
#include "ncore/core.pb.h"

namespace quil {

// The worker core's runtime statistics as results: an error of the core's stream becomes one
// failure, and the stream goes on.
class StatsRepository {
public:
    using StatsResult = Result<ncore::SystemInfo, StatsFailure>;

    virtual ~StatsRepository() = default;
    virtual Stream<StatsResult> watchStats() = 0;
};

}  // namespace quil
