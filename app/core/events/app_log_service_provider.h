#pragma once

#include "app/core/container/provider.h"
#include "app/core/events/app_log_service.h"

#include <memory>

namespace quil {

// The event journal's folder under the app's base directory.
QString appLogJournalFolder(const QString& baseDir);

// Makes and starts the event service; it is disposed with the cell. The app's directories must
// have loaded already (start-up reads this cell right after them).
std::shared_ptr<AppLogService> makeAppLogService(CellRef ref);
inline const Provider<std::shared_ptr<AppLogService>> appLogServiceProvider{"appLogServiceProvider",
                                                                            &makeAppLogService};

}  // namespace quil
