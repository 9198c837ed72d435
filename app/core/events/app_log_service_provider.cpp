#include "app/core/events/app_log_service_provider.h"

#include "app/core/app_info/app_info.h"
#include "app/core/directories/app_directories.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/time/clock_provider.h"

namespace quil {

namespace {

QCoro::Task<QString> versionText(SharedFuture<AppInfoEntity> info) {
    const AppInfoEntity entity = co_await info;
    co_return entity.version + QLatin1Char('+') + entity.buildNumber;
}

}  // namespace

QString appLogJournalFolder(const QString& baseDir) {
    return baseDir + QStringLiteral("/quil-private/events");
}

std::shared_ptr<AppLogService> makeAppLogService(CellRef ref) {
    const Directories directories = ref.read(appDirectoriesProvider).requireValue();
    auto lifecycle = ref.read(appLifecycleProvider);
    auto journal = std::make_shared<AppLogJournal>(appLogJournalFolder(directories.baseDir));
    // No support client exists yet to upload with, so records stay pending in the journal.
    auto service = AppLogService::create(
        std::move(journal),
        AppLogService::Dependencies{
            .clock = *ref.read(clockProvider),
            .scheduler = ref.scheduler(),
            .lifecycle = *lifecycle,
            .versionLookup = [ref]() { return versionText(ref.future(appInfoProvider)); },
            .uploader = nullptr,
        });
    // The lifecycle is held until the service is gone: the service listens to it by reference.
    ref.onDispose([service, lifecycle]() { service->dispose(); });
    service->start();
    return service;
}

}  // namespace quil
