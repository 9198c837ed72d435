#include "app/core/logging/log_repository_provider.h"

#include "app/core/logging/log_failure_error.h"
#include "app/nimbrelcore/nimbrel_core_service_provider.h"

namespace quil {

QCoro::Task<std::shared_ptr<LogRepository>> makeLogRepository(CellRef ref) {
    // Making the log files makes the core service object first; it does not set the core up.
    ref.read(nimbrelCoreServiceProvider);
    auto repository = std::make_shared<LogRepositoryImpl>(ref.read(logPathResolverProvider));
    auto ready = co_await repository->init();
    if (!ready) {
        throw LogFailureError(std::move(ready.error()));
    }
    co_return repository;
}

}  // namespace quil
