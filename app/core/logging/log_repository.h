#pragma once

#include "app/core/logging/log_failure.h"
#include "app/core/utils/result.h"

#include <qcoro/qcorotask.h>

namespace quil {

// The app's log files as a whole: made ready (existing and empty) at every start.
class LogRepository {
public:
    virtual ~LogRepository() = default;
    [[nodiscard]] virtual QCoro::Task<Result<Unit, LogFailure>> init() = 0;
};

}  // namespace quil
