/*
 * Gets the statistics stream from the core and maps its errors to StatsFailure; a call that throws
 * is first turned into an error stream, so both kinds of failure take the same path.
 */
#include "app/features/stats/data/stats_repository_impl.h"

#include "app/core/utils/exception_handler.h"
#include "app/nimbrelcore/nimbrel_core_service.h"

namespace quil {

Stream<StatsRepository::StatsResult> StatsRepositoryImpl::watchStats() {
    Stream<ncore::SystemInfo> source;
    try {
        source = m_core->watchStats();
    } catch (...) {
        source = Stream<ncore::SystemInfo>::error(ErrorPtr::current());
    }
    return handleExceptions<ncore::SystemInfo, StatsFailure>(
        std::move(source), [](const ErrorPtr& error, const StackTrace& trace) {
            return StatsFailure::unexpected(error, trace);
        });
}

}  // namespace quil
