/*
 * Wires the profile cells together and prepares the repository for a connect. A build awaits the
 * directories, preferences and app info, then gathers its services and makes the profile folder
 * with init. A connect acts on the state the repository cell had on entry: after an error it
 * retries the inputs and invalidates the cell, after a success it runs init once more, and
 * otherwise it just awaits the cell. The active-profile stream stands apart from that path and
 * maps rows to entities as they arrive.
 */
#include "app/features/profile/data/profile_repository_provider.h"

#include "app/core/app_info/app_info.h"
#include "app/core/directories/app_directories.h"
#include "app/core/http/http_client_provider.h"
#include "app/core/models/vpn_operation_failure.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/config_option/data/config_options.h"
#include "app/features/profile/data/nimbrel_profile_core.h"
#include "app/features/profile/data/profile_data_source_provider.h"
#include "app/features/profile/data/profile_entry_mapper.h"
#include "app/nimbrelcore/nimbrel_core_service_provider.h"

namespace quil {

namespace {

// Awaits one input of the repository, raising its failure as the input's stage.
template <typename P>
QCoro::Task<void> awaitInput(Container& container, const P& provider, VpnOperationStage stage) {
    co_await runStageAsync(stage, container.future(provider).task());
}

template <typename P>
QCoro::Task<void> awaitInput(CellRef ref, const P& provider, VpnOperationStage stage) {
    co_await runStageAsync(stage, ref.future(provider).task());
}

// Makes the profile folder; its failure value is raised.
QCoro::Task<void> initOrRaise(std::shared_ptr<ProfileRepository> repository) {
    // init reports failure as a value, so without this check a missing folder would go unnoticed
    // by callers that rely on exceptions.
    auto ready = co_await repository->init();
    if (!ready) {
        throw ready.error();
    }
}

QCoro::Task<std::shared_ptr<ProfileRepository>> buildRepository(CellRef ref) {
    // The inputs are awaited one by one, so the first to fail decides the stage. The directories
    // must be loaded before the watches below, because the path resolver calls requireValue on
    // them.
    co_await awaitInput(ref, appDirectoriesProvider, VpnOperationStage::directories);
    co_await awaitInput(ref, sharedPreferencesProvider, VpnOperationStage::preferences);
    co_await awaitInput(ref, appInfoProvider, VpnOperationStage::appInfo);

    ErrorPtr failure;
    try {
        auto repository = std::make_shared<ProfileRepositoryImpl>(ProfileRepositoryImpl::Parts{
            .dao = ref.watch(profileDataSourceProvider),
            .paths = ref.watch(profilePathResolverProvider),
            .core = ref.watch(profileCoreServiceProvider),
            .options = ref.watch(configOptionRepositoryProvider),
            .parser = ref.watch(profileParserProvider),
            .expander = ref.watch(remoteLineExpanderProvider),
        });
        // Inside the try block, so a folder that cannot be made is raised under the profileInit
        // stage, just like a service that cannot be built.
        co_await initOrRaise(repository);
        co_return repository;
    } catch (...) {
        failure = ErrorPtr::current();
    }
    rethrowAsStage(VpnOperationStage::profileInit, failure);
}

Stream<std::optional<ProfileEntity>> watchActive(CellRef ref) {
    using Value = std::optional<ProfileEntity>;
    Logger::get(QStringLiteral("ActiveProfile")).debug(QStringLiteral("watching active profile"));
    auto rows = ref.watch(profileDataSourceProvider)->watchActiveProfile();
    // The row stream is captured by value, so this function's local may go before anyone listens.
    return Stream<Value>([rows](SinkPtr<Value> sink) -> Stream<Value>::Canceller {
        auto sub = std::make_shared<Subscription>(rows.listen(
            [sink](const std::optional<ProfileEntry>& row) {
                // A row that cannot be mapped becomes an error event. The subscription is not
                // cancelled here, so a later row can still deliver a profile.
                try {
                    // No row means no active profile, which is passed on as an empty optional and
                    // not as an error.
                    sink->add(row ? Value(ProfileEntryMapper::toEntity(*row)) : Value());
                } catch (...) {
                    sink->addError(ErrorPtr::current());
                }
            },
            [sink](const ErrorPtr& error) { sink->addError(error); }, [sink]() { sink->close(); }));
        // The canceller holds the subscription through its shared_ptr, so the subscription lives
        // at least as long as the canceller does.
        return [sub]() { sub->cancel(); };
    });
}

template <typename P>
QCoro::Task<void> awaitIfExists(Container& container, const P& provider, VpnOperationStage stage) {
    // An input that has no cell yet has no failed state to recover from, so it is left to
    // buildRepository, which awaits it under the same stage.
    if (container.exists(provider)) {
        co_await awaitInput(container, provider, stage);
    }
}

}  // namespace

const Provider<ProfilePathResolver> profilePathResolverProvider{
    "profilePathResolverProvider", [](CellRef ref) {
        // requireValue does not wait: it needs directories that have already loaded, which is why
        // the build and the connect path await them first.
        return ProfilePathResolver(ref.watch(appDirectoriesProvider).requireValue().workingDir);
    }};

const Provider<std::shared_ptr<const ProfileParser>> profileParserProvider{
    "profileParserProvider",
    [](CellRef) -> std::shared_ptr<const ProfileParser> { return std::make_shared<ProfileParser>(); }};

const Provider<std::shared_ptr<const RemoteLineExpander>> remoteLineExpanderProvider{
    "remoteLineExpanderProvider", [](CellRef ref) -> std::shared_ptr<const RemoteLineExpander> {
        // Read through the container at every download, so a changed option applies at once.
        auto useXrayCore = [ref]() { return ref.read(ConfigOptions::useXrayCoreWhenPossible); };
        return std::make_shared<RemoteLineExpander>(ref.watch(httpClientProvider),
                                                    std::move(useXrayCore));
    }};

const Provider<std::shared_ptr<ProfileCoreService>> profileCoreServiceProvider{
    "profileCoreServiceProvider", [](CellRef ref) -> std::shared_ptr<ProfileCoreService> {
        return std::make_shared<NimbrelProfileCore>(ref.watch(nimbrelCoreServiceProvider));
    }};

const FutureProvider<std::shared_ptr<ProfileRepository>> profileRepositoryProvider{
    "profileRepositoryProvider", buildRepository};

const StreamProvider<std::optional<ProfileEntity>> activeProfileProvider{"activeProfileProvider",
                                                                          watchActive};

QCoro::Task<std::shared_ptr<ProfileRepository>> prepareProfileRepositoryForConnect(
    Container& container) {
    const bool existed = container.exists(profileRepositoryProvider);
    // Only an existing cell is read. For a missing one the loading state stands in, which has
    // neither error nor value, so both special branches below are skipped and the build's own init
    // is enough.
    const auto before = existed ? container.read(profileRepositoryProvider)
                                : AsyncValue<std::shared_ptr<ProfileRepository>>::loading();
    if (before.hasError()) {
        // All three retries come before the first await, so no input has to wait for another to
        // finish before it is retried.
        container.retryIfFailed(appDirectoriesProvider);
        container.retryIfFailed(sharedPreferencesProvider);
        container.retryIfFailed(appInfoProvider);
        co_await awaitIfExists(container, appDirectoriesProvider, VpnOperationStage::directories);
        co_await awaitIfExists(container, sharedPreferencesProvider, VpnOperationStage::preferences);
        co_await awaitIfExists(container, appInfoProvider, VpnOperationStage::appInfo);
        // These follow the awaits above because the path resolver depends on loaded directories;
        // retried earlier, it could fail again while they were still loading.
        container.retryIfFailed(profilePathResolverProvider);
        container.retryIfFailed(configOptionRepositoryProvider);
        container.retryIfFailed(ConfigOptions::mixedPort);
        container.retryIfFailed(httpClientProvider);
        container.retryIfFailed(profileParserProvider);
        container.retryIfFailed(remoteLineExpanderProvider);
        // Invalidated last, so the rebuild finds inputs that have already been retried. Done
        // earlier, it could pick up their old errors.
        container.invalidate(profileRepositoryProvider);
    }

    ErrorPtr failure;
    try {
        auto repository = co_await container.future(profileRepositoryProvider);
        // `before` is the state on entry, not the current one. A repository built or rebuilt
        // during this call has just run init in buildRepository, so only one that was ready
        // beforehand needs the folder made again.
        if (before.hasValue()) {
            // The folder may have been removed while the app ran.
            co_await initOrRaise(repository);
        }
        co_return repository;
    } catch (...) {
        failure = ErrorPtr::current();
    }
    rethrowAsStage(VpnOperationStage::profileInit, failure);
}

}  // namespace quil
