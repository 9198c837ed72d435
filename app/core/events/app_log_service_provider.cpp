#include "app/core/events/app_log_service_provider.h"

#include "app/core/directories/app_directories.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/time/clock_provider.h"
// The event service uploads through a support client of its own, the product's.
#include "app/quil/quil_diagnostics_provider.h"

namespace quil {

QString appLogJournalFolder(const QString& baseDir) {
    return baseDir + QStringLiteral("/quil-private/events");
}

std::shared_ptr<AppLogService> makeAppLogService(CellRef ref) {
    const Directories directories = ref.read(appDirectoriesProvider).requireValue();
    auto lifecycle = ref.read(appLifecycleProvider);
    auto journal = std::make_shared<AppLogJournal>(appLogJournalFolder(directories.baseDir));
    auto service = AppLogService::create(
        std::move(journal),
        AppLogService::Dependencies{
            .clock = *ref.read(clockProvider),
            .scheduler = ref.scheduler(),
            .lifecycle = *lifecycle,
            .versionLookup = installedVersion(ref),
            .uploader = makeEventUploadClient(ref),
        });
    // The lifecycle is held until the service is gone: the service listens to it by reference.
    ref.onDispose([service, lifecycle]() { service->dispose(); });
    service->start();
    return service;
}

}  // namespace quil
