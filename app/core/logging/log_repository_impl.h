#pragma once

#include "app/core/logging/log_path_resolver.h"
#include "app/core/logging/log_repository.h"

namespace quil {

// Creates the working folder and leaves "box.log" and "app.log" existing and empty. The file
// printer keeps "app.log" open in append mode, so emptying it here leaves no gap of NUL bytes.
class LogRepositoryImpl final : public LogRepository {
public:
    explicit LogRepositoryImpl(LogPathResolver paths) : m_paths(std::move(paths)) {}

    [[nodiscard]] QCoro::Task<Result<Unit, LogFailure>> init() override;

private:
    LogPathResolver m_paths;
};

}  // namespace quil
