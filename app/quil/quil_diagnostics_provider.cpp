/*
 * Assembles the app's support clients from the container's cells. `diagnosticsDependencies`
 * gathers what both kinds need; `makeEventUploadClient` uses just that, while
 * `makeQuilDiagnostics` adds a journal on disk and the probe set. The app's version is passed as a
 * lookup, so building a client does not wait for it.
 */
#include "app/quil/quil_diagnostics_provider.h"

#include "app/core/app_info/app_info.h"
#include "app/core/directories/app_directories.h"
#include "app/core/platform/native_messenger.h"
#include "app/core/time/clock_provider.h"
#include "app/quil/data/measurement_journal.h"
#include "app/quil/data/service_clients_provider.h"
#include "app/quil/data/service_settings.h"

namespace quil {
namespace {

// The future is taken by value so that it lives in the coroutine until the information has loaded.
// Version 1.4.0 with build number 27 gives "1.4.0+27".
QCoro::Task<QString> versionText(SharedFuture<AppInfoEntity> info) {
    const AppInfoEntity entity = co_await info;
    co_return entity.version + QLatin1Char('+') + entity.buildNumber;
}

}  // namespace

QString measurementJournalFolder(const QString& baseDir) {
    return baseDir + QStringLiteral("/quil-private/diagnostics");
}

HttpDiagnosticsBackend::VersionLookup installedVersion(CellRef ref) {
    return [ref]() { return versionText(ref.future(appInfoProvider)); };
}

HttpDiagnosticsBackend::Dependencies diagnosticsDependencies(CellRef ref) {
    std::optional<NativeAccessStorage> access;
    // Asks for the installed messenger directly because it may be null; the client is then built
    // without access storage instead of failing.
    if (BinaryMessenger* messenger = installedNativeMessenger()) {
        access.emplace(MethodChannel(QString::fromLatin1(NativeAccessStorage::kChannel), *messenger, ref.scheduler()));
    }
    return HttpDiagnosticsBackend::Dependencies{
        .clients = ref.read(serviceClientsProvider),
        .origin = ServiceOrigin::current(),
        .clock = ref.read(clockProvider),
        .scheduler = &ref.scheduler(),
        .accessStorage = std::move(access),
        .version = installedVersion(ref),
    };
}

std::unique_ptr<HttpDiagnosticsBackend> makeEventUploadClient(CellRef ref) {
    return std::make_unique<HttpDiagnosticsBackend>(diagnosticsDependencies(ref));
}

std::shared_ptr<HttpDiagnosticsBackend> makeQuilDiagnostics(CellRef ref) {
    // `requireValue` needs the folders to have loaded already: this factory cannot wait for them,
    // and the journal's path depends on them.
    const Directories directories = ref.read(appDirectoriesProvider).requireValue();
    auto journal = std::make_shared<MeasurementJournal>(measurementJournalFolder(directories.baseDir));
    return std::make_shared<HttpDiagnosticsBackend>(diagnosticsDependencies(ref), std::move(journal),
                                                    openAiProbes(ServiceSettings::current()));
}

}  // namespace quil
