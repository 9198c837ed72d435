#pragma once

#include "app/features/stats/data/stats_repository.h"

#include <memory>

namespace quil {

class NimbrelCoreService;

// The statistics of the run's core service.
class StatsRepositoryImpl final : public StatsRepository {
public:
    explicit StatsRepositoryImpl(std::shared_ptr<NimbrelCoreService> core) : m_core(std::move(core)) {}

    // A core that was never set up gives a stream of that one failure.
    Stream<StatsResult> watchStats() override;

private:
    std::shared_ptr<NimbrelCoreService> m_core;
};

}  // namespace quil
