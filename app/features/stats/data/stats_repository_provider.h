#pragma once

#include "app/core/container/provider.h"
#include "app/features/stats/data/stats_repository.h"

#include <memory>

namespace quil {

// Over the run's core service; a replaced core service cell makes a new one.
extern const Provider<std::shared_ptr<StatsRepository>> statsRepositoryProvider;

}  // namespace quil
