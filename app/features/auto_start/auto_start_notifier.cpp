#include "app/features/auto_start/auto_start_notifier.h"

#include "app/core/logging/logger.h"

namespace quil {

QCoro::Task<bool> readAutoStart(CellRef) {
    const bool enabled = false;
    Logger::get(QStringLiteral("AutoStartNotifier"))
        .info(QStringLiteral("auto start is [%1]").arg(enabled ? QStringLiteral("Enabled") : QStringLiteral("Disabled")));
    co_return enabled;
}

}  // namespace quil
