/*
 * Carries out connect, disconnect and reconnect requests by calling the core service and turning
 * its answers into an Outcome. A connect sets the core up, applies the profile's options and then
 * starts the tunnel; a reconnect applies the options and restarts, and does no set-up. Applying
 * options may first stop to ask for WARP consent, which needs the container behind the cell
 * handle. The first step to fail ends the request with its ConnectionFailure, so later steps do
 * not run. Status flows the other way, mapped from the core's stream.
 */
#include "app/features/connection/data/connection_repository_impl.h"

#include "app/core/container/container.h"
#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/config_option/notifier/warp_license_notifier.h"
#include "app/features/dialogs/dialog_notifier.h"
#include "app/nimbrelcore/nimbrel_core_service.h"

namespace quil {

namespace {

// A ConnectionFailure thrown on the way is the failure itself; anything else is unexpected.
ConnectionFailure asFailure(const ErrorPtr& error) {
    if (const auto* failure = error.as<ConnectionFailure>()) {
        return *failure;
    }
    return ConnectionFailure::unexpectedError(error);
}

}  // namespace

ConnectionRepositoryImpl::ConnectionRepositoryImpl(CellRef ref, std::shared_ptr<NimbrelCoreService> core,
                                                   std::shared_ptr<ConfigOptionRepository> options,
                                                   ProfilePathResolver paths)
    : m_ref(std::move(ref)), m_core(std::move(core)), m_options(std::move(options)), m_paths(std::move(paths)) {}

// Must run before the first start. m_setUp turns true only after a success, so a failed set-up is
// tried again on the next connect, and a later call returns at once.
QCoro::Task<ConnectionRepository::Outcome> ConnectionRepositoryImpl::setup() {
    // The coroutine frame holds just a raw `this`; this copy keeps the repository alive while it
    // is suspended. It requires that a shared_ptr owns the object.
    auto self = shared_from_this();
    if (m_setUp) {
        co_return unit;
    }
    logger().debug(QStringLiteral("setting up singbox"));
    ErrorPtr error;
    try {
        const auto done = co_await m_core->setup();
        if (!done) {
            co_return Failed(ConnectionFailure::unexpectedText(done.error()));
        }
        m_setUp = true;
        co_return unit;
    } catch (...) {
        error = ErrorPtr::current();
    }
    // Reached only through the handler, since both paths inside the try return. A thrown error
    // keeps its stack trace here, while a returned error text has none.
    co_return Failed(ConnectionFailure::unexpectedError(error));
}

// Options that cannot be built give InvalidConfigOption before the core is touched. Errors thrown
// later, including a refused consent, are gathered by the handler and sorted by asFailure.
QCoro::Task<ConnectionRepository::Outcome> ConnectionRepositoryImpl::applyConfigOption(ProfileEntity profile) {
    auto self = shared_from_this();
    auto options = m_options->fullOptionsOverrided(profile.profileOverride());
    if (!options) {
        co_return Failed(ConnectionFailure(InvalidConfigOption{std::nullopt, options.error()}));
    }
    ErrorPtr error;
    try {
        // Either of the two WARP option sets is enough to need consent. Asking comes before
        // changeOptions, so a refusal leaves the core with the options it had.
        if (options->warp.enable || options->warp2.enable) {
            co_await requireWarpConsent();
        }
        const auto changed = co_await m_core->changeOptions(*options);
        if (!changed) {
            // Thrown into the handler below, where asFailure makes it an unexpected failure.
            // MissingWarpLicense takes the same path but comes out unchanged.
            throw StateError(changed.error());
        }
        co_return unit;
    } catch (...) {
        error = ErrorPtr::current();
    }
    co_return Failed(asFailure(error));
}

// Returning normally means the consent is there; a refusal leaves by exception, so the caller
// needs no result to check.
QCoro::Task<void> ConnectionRepositoryImpl::requireWarpConsent() {
    auto self = shared_from_this();
    Container& container = m_ref.container();
    // The consent cell lives only while watched; hold it until the answer is stored in it.
    const KeepAliveLink hold = container.cell(warpLicenseNotifierProvider).keepAlive();
    if (container.read(warpLicenseNotifierProvider)) {
        co_return;
    }
    const auto dialogs = container.read(dialogNotifierProvider);
    const bool agreed = co_await dialogs->showWarpLicense();
    if (!agreed) {
        throw ConnectionFailure(MissingWarpLicense{});
    }
    // Awaited so that the options are not changed until agree() has finished.
    co_await m_ref.container().notifier(warpLicenseNotifierProvider)->agree();
}

QCoro::Task<ConnectionRepository::Outcome> ConnectionRepositoryImpl::connect(ProfileEntity profile,
                                                                             bool disableMemoryLimit,
                                                                             ConnectOptions options) {
    auto self = shared_from_this();
    const auto set = co_await setup();
    if (!set) {
        co_return set;
    }
    // Set-up can suspend for long enough that a newer request takes over. An overtaken request
    // ends as a success without starting anything; with no isCurrent given, the request goes on.
    if (options.isCurrent && !options.isCurrent()) {
        co_return unit;
    }
    const auto applied = co_await applyConfigOption(profile);
    if (!applied) {
        co_return applied;
    }
    // Arguments live in named locals: g++ 12 can destroy temporaries of a co_await twice.
    NimbrelCoreService::StartOptions start{.admitReplacement = std::move(options.admitReplacement),
                                           .intentRevision = std::move(options.intentRevision),
                                           .isCurrent = std::move(options.isCurrent)};
    const QString path = m_paths.file(profile.id());
    const QString name = profile.name();
    auto started = co_await m_core->start(path, name, disableMemoryLimit, std::move(start));
    // The answer of start is passed on as it is, unlike those of stop and restart, whose error
    // texts are wrapped as unexpected failures.
    co_return started;
}

QCoro::Task<ConnectionRepository::Outcome> ConnectionRepositoryImpl::disconnect(
    std::optional<QString> intentRevision) {
    auto self = shared_from_this();
    const auto stopped = co_await m_core->stop(std::move(intentRevision));
    if (!stopped) {
        co_return Failed(ConnectionFailure::unexpectedText(stopped.error()));
    }
    co_return unit;
}

// Options go in before the restart because the new profile can override them differently. If they
// are refused, restart is not called.
QCoro::Task<ConnectionRepository::Outcome> ConnectionRepositoryImpl::reconnect(ProfileEntity profile,
                                                                               bool disableMemoryLimit) {
    auto self = shared_from_this();
    const auto applied = co_await applyConfigOption(profile);
    if (!applied) {
        co_return applied;
    }
    const QString path = m_paths.file(profile.id());
    const QString name = profile.name();
    const auto restarted = co_await m_core->restart(path, name, disableMemoryLimit);
    if (!restarted) {
        co_return Failed(ConnectionFailure::unexpectedText(restarted.error()));
    }
    co_return unit;
}

Stream<ConnectionStatus> ConnectionRepositoryImpl::watchConnectionStatus() {
    return m_core->watchStatus().map([](const CoreStatus& status) { return ConnectionStatus::fromCoreStatus(status); });
}

}  // namespace quil
