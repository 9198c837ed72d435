#pragma once

#include "app/core/container/future_provider.h"
#include "app/core/logging/log_repository_impl.h"

#include <memory>

namespace quil {

QCoro::Task<std::shared_ptr<LogRepository>> makeLogRepository(CellRef ref);

// Ready log files, or the LogFailure (thrown as LogFailureError) that stops start-up.
inline const FutureProvider<std::shared_ptr<LogRepository>> logRepositoryProvider{
    "logRepositoryProvider", [](CellRef ref) { return makeLogRepository(ref); }};

}  // namespace quil
