/*
 * Starts, replaces and stops the tunnel for a chosen mode. `connect`, `prepareReconnect`,
 * `reconnectTransport` and `disconnect` raise `m_revision`, and work begun under an older number
 * finds itself overtaken at its next check. The private `connect` is the shared path: status,
 * content, profile, preference, tunnel. Its callers differ in the currency check and the options
 * they pass. `m_failedStartNeedsStop` remembers that a stop may still be needed; an operation
 * clears it only if it is still current when it succeeds.
 */
#include "app/quil/data/nimbrel_gateway.h"

#include "app/core/async/shared_future.h"
#include "app/core/async/timing.h"
#include "app/core/container/container.h"
#include "app/core/events/app_log.h"
#include "app/core/http/http_client.h"
#include "app/core/models/vpn_operation_failure.h"
#include "app/core/platform/method_channel.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/native_messenger.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/preferences/preferences.h"
#include "app/core/time/clock_provider.h"
#include "app/features/config_option/data/config_options.h"
#include "app/features/connection/data/connection_repository_provider.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/profile/data/profile_repository_provider.h"
#include "app/nimbrelcore/core_service_mode_parser.h"
#include "app/nimbrelcore/nimbrel_core_service_provider.h"
#include "app/quil/data/connectivity_check.h"
#include "app/quil/data/mode_configuration_builder.h"
#include "app/quil/data/service_clients_provider.h"
#include "app/quil/domain/subscription_exception.h"

namespace quil {

namespace {

using Stage = VpnOperationStage;
using ActiveReport = Result<std::optional<ProfileEntity>, ProfileFailure>;

const QString kAccessRequired = QStringLiteral("Для подключения нужен доступ по приглашению.");
const QString kDisconnectFirst = QStringLiteral("Сначала отключите текущее соединение.");
const QString kProfileNotPrepared = QStringLiteral("Не удалось подготовить режим подключения.");

// A 204 has no body; anything longer is no connectivity check answering.
constexpr std::size_t kProbeBodyCap = 4096;

// The value of a repository's result; its failure is thrown, so the stage around it names it.
template <typename T, typename F>
QCoro::Task<T> orThrow(QCoro::Task<Result<T, F>> work) {
    // Takes the task by value, so the work lives in this coroutine's frame until its result is in.
    auto result = co_await std::move(work);
    if (!result) {
        throw result.error();
    }
    co_return std::move(*result);
}

// Only the first report counts. An empty one means no profile is active, and the private `connect`
// then adds a local one.
QCoro::Task<std::optional<ProfileEntity>> firstActiveProfile(std::shared_ptr<ProfileRepository> repository) {
    auto first = repository->watchActiveProfile().first();
    co_return co_await orThrow(std::move(first));
}

// The profile a new local profile made active: the first report that is a failure or a profile.
QCoro::Task<std::optional<ProfileEntity>> addedProfile(std::shared_ptr<ProfileRepository> repository) {
    // Right after the profile is added the watch may still report none, and that report is
    // skipped. A failure passes the filter, so it is thrown rather than waited past.
    auto first = repository->watchActiveProfile()
                     .where([](const ActiveReport& report) { return !report || report->has_value(); })
                     .first();
    co_return co_await orThrow(std::move(first));
}

QCoro::Task<std::optional<QString>> requestOperationIntent(Container& container) {
    const auto link = container.read(coreLinkProvider);
    co_return co_await link->requestOperationIntent();
}

// A plain mode of the service's own subscription starts from its link as it is; anything with
// alternatives, candidates or another origin needs the built configuration.
QCoro::Task<QString> prepareContent(Container& container, VpnMode mode) {
    if (mode.transports().empty() && mode.automaticCandidates().empty() && mode.origin() == VpnModeOrigin::owned) {
        co_return mode.uri();
    }
    const ModeConfigurationBuilder builder(container.read(modeConfigurationParserProvider), {}, &container.scheduler());
    co_return co_await builder.prepareNativeModeConfiguration(std::move(mode));
}

QCoro::Task<void> markStartedByUser(Container& container) {
    // A preference cell whose build failed is built again before it is used.
    container.retryIfFailed(Preferences::startedByUser);
    // `startTunnel` reads this cell later. Building it again here puts the retry in the
    // preferences stage, ahead of the core start.
    container.retryIfFailed(Preferences::disableMemoryLimit);
    const auto notifier = container.notifier(Preferences::startedByUser);
    co_await notifier->update(true);
}

// The repository returns its failure as a value; throwing it lets the surrounding stage name it.
// `stopTunnel` does the same.
QCoro::Task<void> startTunnel(Container& container, ProfileEntity profile, ConnectionRepository::ConnectOptions options) {
    const auto repository = container.read(connectionRepositoryProvider);
    const bool disableMemoryLimit = container.read(Preferences::disableMemoryLimit);
    const auto started = co_await repository->connect(std::move(profile), disableMemoryLimit, std::move(options));
    if (!started) {
        throw started.error();
    }
}

QCoro::Task<void> stopTunnel(Container& container, std::optional<QString> intent) {
    const auto repository = container.read(connectionRepositoryProvider);
    const auto stopped = co_await repository->disconnect(std::move(intent));
    if (!stopped) {
        throw stopped.error();
    }
}

// The stop preference is written while the stop runs; a cell that still reads true afterwards
// means the store refused it.
QCoro::Task<void> clearStartedByUser(Container& container) {
    const auto notifier = container.notifier(Preferences::startedByUser);
    co_await notifier->update(false);
    if (container.read(Preferences::startedByUser)) {
        throw StateError(QStringLiteral("VPN stop preference was not saved"));
    }
}

}  // namespace

// One pending replacement of the running tunnel's transport. Once refused it stays refused, and
// the caller's admission is not asked again.
class NimbrelGateway::TransportReplacement {
public:
    // What puts the active profile's previous content back.
    struct Rollback {
        std::shared_ptr<ProfileRepository> repository;
        ProfileEntity profile;
        // The profile's raw configuration as it was read before the new content was written.
        QString content;
    };

    explicit TransportReplacement(ReplacementAdmission admitReplacement)
        : m_admitReplacement(std::move(admitReplacement)) {}

    // Whether the replacement may still go ahead. An admission that throws refuses.
    bool admit() {
        if (!m_refused) {
            // Stays false when the call below throws, which turns the exception into a refusal.
            bool admitted = false;
            try {
                admitted = m_admitReplacement();
            } catch (...) {
                reportUncaughtError(ErrorPtr::current());
            }
            m_refused = !admitted;
        }
        return !m_refused;
    }
    // Asked by the core service right before it stops the running worker for the new one.
    bool begin() {
        // Beyond the answer, this records that the running tunnel was reached.
        // `reconnectTransport` reads it to choose between restoring the old profile and reporting
        // success.
        m_begun = admit();
        return m_begun;
    }
    void refuse() { m_refused = true; }
    bool begun() const { return m_begun; }

    // Empty until `connect` has read the previous content; a replacement that ended earlier has
    // written nothing and has nothing to put back.
    std::optional<Rollback> rollback;

private:
    ReplacementAdmission m_admitReplacement;
    bool m_refused = false;
    bool m_begun = false;
};

NimbrelGateway::NimbrelGateway(Container& container, AccessCheck accessCheck)
    : m_container(container), m_accessCheck(std::move(accessCheck)) {}

void NimbrelGateway::requireAccess() const {
    // Without a check, access is not restricted.
    if (m_accessCheck && !m_accessCheck()) {
        throw SubscriptionException(kAccessRequired);
    }
}

NimbrelGateway::CurrencyCheck NimbrelGateway::revisionHolds(std::uint64_t revision) const {
    // The check is weak, so whoever holds it does not keep the gateway alive, and it turns false
    // once the gateway is gone. Example: a connect runs under revision 5, a disconnect raises it
    // to 6, and the connect's check is false from then on.
    std::weak_ptr<const NimbrelGateway> weak = weak_from_this();
    return [weak, revision]() {
        const auto gateway = weak.lock();
        return gateway && gateway->m_revision == revision;
    };
}

QCoro::Task<void> NimbrelGateway::connect(VpnMode mode) {
    // Keeps the gateway alive across the waits; a member coroutine holds no more than a plain
    // `this`.
    auto self = shared_from_this();
    requireAccess();
    requireModeTransport(mode, kConnectableTransports);
    // Raised after the two checks above, so a connect refused by them does not overtake an
    // operation already running.
    const auto isCurrent = revisionHolds(++m_revision);
    ErrorPtr failure;
    try {
        const auto intent = co_await runStageAsync(Stage::coreStart, requestOperationIntent(m_container));
        if (!isCurrent()) {
            co_return;
        }
        // Once an intent was handed out, a stop may be needed until the connect has succeeded. The
        // flag is only added to, so an earlier true is kept.
        m_failedStartNeedsStop = m_failedStartNeedsStop || intent.has_value();
        // Named: g++ 12 can destroy the temporaries of a co_await twice.
        const ConnectOptions fresh;
        co_await connect(std::move(mode), isCurrent, intent, fresh);
        // The private `connect` also returns normally when overtaken, so its return alone does not
        // prove success.
        if (isCurrent()) {
            m_failedStartNeedsStop = false;
        }
        co_return;
    } catch (...) {
        failure = ErrorPtr::current();
    }
    // The newer operation decides the outcome by now, so an overtaken failure is logged and not
    // shown to the caller.
    if (isCurrent()) {
        failure.rethrow();
    }
    logger().info(QStringLiteral("connect overtaken, its failure dropped: ") + failure->toString());
}

// Takes a mode to a running tunnel. After each wait before the start it asks `isCurrent`, and a
// false ends it with a normal return and no error; callers must therefore check currency
// themselves before counting the return as success. A replacement is asked for admission before
// the profile is read for rollback, before it is written, after it is written and once more by the
// core service. Access and transport are checked here too, because `reconnectPrepared` and
// `reconnectTransport` do not check them on their own.
QCoro::Task<void> NimbrelGateway::connect(VpnMode mode, CurrencyCheck isCurrent, std::optional<QString> intent,
                                          ConnectOptions options) {
    auto self = shared_from_this();
    Container& container = m_container;
    requireAccess();
    requireModeTransport(mode, kConnectableTransports);

    // A status cell holding an error is built again, so the connect reads the core's status now
    // rather than an old failure.
    container.retryIfFailed(connectionNotifierProvider);
    const ConnectionStatus status = co_await runStageAsync(Stage::coreStart, nextConnectionStatus(container));
    if (!isCurrent()) {
        co_return;
    }
    // Disconnected is accepted for every connect, Connected only for a replacement; a status
    // between the two is refused in both cases.
    if (!status.is<Disconnected>() && !(options.replaceExisting && status.is<Connected>())) {
        throw SubscriptionException(kDisconnectFirst);
    }
    // Its failures already name their stage.
    const auto repository = co_await prepareProfileRepositoryForConnect(container);
    if (!isCurrent()) {
        co_return;
    }
    // Built before any profile is touched, so a mode that cannot be prepared leaves the stored one
    // as it was. The mode is copied in because its name is still needed below.
    const QString content = co_await runStageAsync(Stage::configPrepare, prepareContent(container, mode));
    if (!isCurrent()) {
        co_return;
    }
    const auto active = co_await runStageAsync(Stage::profileRead, firstActiveProfile(repository));
    if (!isCurrent()) {
        co_return;
    }

    const auto& replacement = options.replacement;
    if (replacement && !replacement->admit()) {
        co_return;
    }
    if (replacement && !active) {
        // Only a running profile can have its transport replaced.
        replacement->refuse();
        co_return;
    }
    const UserOverride modeOverride{.version = 1,
                                    .name = mode.name(),
                                    .isAutoUpdateDisable = true,
                                    .updateInterval = std::nullopt,
                                    .enableWarp = false,
                                    .enableFragment = false};
    std::optional<ProfileEntity> profile;
    // With no active profile a local one is added and awaited until it becomes active. Otherwise
    // the active profile is rewritten in place and keeps its id.
    if (!active) {
        co_await runStageAsync(Stage::profileWrite, orThrow(repository->addLocal(content, modeOverride)));
        if (!isCurrent()) {
            co_return;
        }
        profile = co_await runStageAsync(Stage::profileRead, addedProfile(repository));
    } else {
        const QString id = active->id();
        if (replacement) {
            const QString previous = co_await runStageAsync(Stage::profileRead, orThrow(repository->getRawConfig(id)));
            if (!isCurrent() || !replacement->admit()) {
                co_return;
            }
            // Set before the write, so `reconnectTransport` can put the old content back even when
            // the write itself fails.
            replacement->rollback = TransportReplacement::Rollback{repository, *active, previous};
        }
        const ProfileEntity rewritten = active->copyWith({.userOverride = std::optional<UserOverride>(modeOverride)});
        co_await runStageAsync(Stage::profileWrite, orThrow(repository->offlineUpdate(rewritten, content)));
        if (!isCurrent()) {
            co_return;
        }
        // The tunnel starts from the profile as the repository now holds it, not from `rewritten`.
        // An id that is no longer found gives no profile and ends in the exception below.
        profile = co_await runStageAsync(Stage::profileRead, orThrow(repository->getById(id)));
    }
    if (!isCurrent()) {
        co_return;
    }
    // A refusal at this point comes after the write; `begun` is still false, so
    // `reconnectTransport` restores the previous profile.
    if (replacement && !replacement->admit()) {
        co_return;
    }
    if (!profile) {
        throw SubscriptionException(kProfileNotPrepared);
    }

    // Set ahead of the start; the failure path below takes it back.
    co_await runStageAsync(Stage::preferences, markStartedByUser(container));
    if (!isCurrent()) {
        co_return;
    }
    ConnectionRepository::ConnectOptions start{.intentRevision = intent, .isCurrent = isCurrent};
    if (replacement) {
        // Uses `begin` and not `admit`, since this is the question asked right before the running
        // worker stops. The lambda shares ownership of the replacement, which keeps it alive for
        // as long as the options are.
        start.admitReplacement = [replacement]() { return replacement->begin(); };
    }
    ErrorPtr failure;
    try {
        co_await runStageAsync(Stage::coreStart, startTunnel(container, *profile, std::move(start)));
        co_return;
    } catch (...) {
        failure = ErrorPtr::current();
    }
    // An overtaken connect leaves the preference alone, as the newer operation may have written
    // its own value.
    if (isCurrent()) {
        // The tunnel did not come up by the user's hand after all.
        ErrorPtr unsaved;
        // A failure to save is caught and logged, so the caller still gets the reason the start
        // failed.
        try {
            const auto notifier = container.notifier(Preferences::startedByUser);
            co_await notifier->update(false);
        } catch (...) {
            unsaved = ErrorPtr::current();
        }
        if (unsaved) {
            logger().warning(QStringLiteral("failed start not recorded in the preferences"), unsaved);
        }
    }
    failure.rethrow();
}

QCoro::Task<std::optional<QString>> NimbrelGateway::prepareReconnect(VpnMode mode) {
    auto self = shared_from_this();
    requireAccess();
    requireModeTransport(mode, kConnectableTransports);
    const auto revision = ++m_revision;
    const auto intent = co_await runStageAsync(Stage::coreStart, requestOperationIntent(m_container));
    // Thrown rather than returned: an empty intent is a valid answer, so it could not tell the
    // caller that the preparation was overtaken.
    if (m_revision != revision) {
        throw PlatformException(QStringLiteral("VPN_INTENT"), std::nullopt, {{"kind", "intent_changed"}});
    }
    m_failedStartNeedsStop = m_failedStartNeedsStop || intent.has_value();
    // `reconnectPrepared` goes ahead only while all four values still match.
    m_prepared = PreparedReconnect{revision, intent, mode.id(), mode.configurationFingerprint()};
    co_return intent;
}

QCoro::Task<void> NimbrelGateway::reconnectPrepared(VpnMode mode, std::optional<QString> intent) {
    auto self = shared_from_this();
    std::weak_ptr<const NimbrelGateway> weak = self;
    // Runs under the prepared revision and does not raise it. Example: after a preparation under
    // revision 7, a call for another mode, with another intent, or after a disconnect raised the
    // number to 8 does nothing.
    const CurrencyCheck isCurrent = [weak, intent, id = mode.id(), fingerprint = mode.configurationFingerprint()]() {
        const auto gateway = weak.lock();
        if (!gateway || !gateway->m_prepared) {
            return false;
        }
        // The mode's id alone is not enough: the same mode with a changed configuration has
        // another fingerprint and must be prepared again.
        const PreparedReconnect& prepared = *gateway->m_prepared;
        return prepared.revision == gateway->m_revision && prepared.intent == intent && prepared.modeId == id &&
               prepared.fingerprint == fingerprint;
    };
    if (!isCurrent()) {
        co_return;
    }
    ErrorPtr failure;
    try {
        const ConnectOptions replacing{.replaceExisting = true};
        co_await connect(std::move(mode), isCurrent, intent, replacing);
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (failure) {
        // Asked again after the work, because the reconnect may have been overtaken while it ran.
        if (isCurrent()) {
            failure.rethrow();
        }
        logger().info(QStringLiteral("reconnect overtaken, its failure dropped: ") + failure->toString());
        co_return;
    }
    if (isCurrent()) {
        m_failedStartNeedsStop = false;
    }
}

QCoro::Task<bool> NimbrelGateway::reconnectTransport(VpnMode mode, std::optional<QString> intent,
                                                     CurrencyCheck isCurrent, ReplacementAdmission admitReplacement) {
    auto self = shared_from_this();
    const auto ownRevision = revisionHolds(++m_revision);
    // A caller without a check of its own is bound by the gateway's revision alone.
    const auto callerHolds = [isCurrent]() { return !isCurrent || isCurrent(); };
    const CurrencyCheck inner = [ownRevision, callerHolds]() { return ownRevision() && callerHolds(); };
    std::shared_ptr<TransportReplacement> replacement;
    // Without an admission there is no replacement object: the running tunnel is still replaced,
    // but nothing can refuse it and no rollback is kept.
    if (admitReplacement) {
        replacement = std::make_shared<TransportReplacement>(std::move(admitReplacement));
    }

    ErrorPtr failure;
    try {
        const ConnectOptions replacing{.replaceExisting = true, .replacement = replacement};
        co_await connect(std::move(mode), inner, std::move(intent), replacing);
    } catch (...) {
        // Held back so the previous profile can be restored before the caller hears of the
        // failure.
        failure = ErrorPtr::current();
    }
    // A replacement that never reached the running tunnel leaves the profile as it was before.
    if (replacement && !replacement->begun() && inner() && replacement->rollback) {
        // Reached only while this call is current. An overtaken one leaves the profile to the
        // newer operation, whose content a late rollback would overwrite.
        const auto rollback = *replacement->rollback;
        co_await runStageAsync(Stage::profileWrite, orThrow(rollback.repository->offlineUpdate(rollback.profile, rollback.content)));
    }
    if (failure) {
        // Unlike the public `connect` and `reconnectPrepared`, this also throws the failure of an
        // overtaken call.
        failure.rethrow();
    }
    // `connect` returns normally when it was overtaken or refused, so both are checked here. A
    // refused admission, for example, leaves `begun` false and the answer is false.
    const bool placed = inner() && (!replacement || replacement->begun());
    if (placed) {
        m_failedStartNeedsStop = false;
    }
    co_return placed;
}

QCoro::Task<bool> NimbrelGateway::confirmTransport() {
    auto self = shared_from_this();
    Container& container = m_container;
    const auto port = container.read(ConfigOptions::mixedPort);
    // Without a usable proxy port the check cannot go through the tunnel, and a direct request
    // would prove nothing about it.
    if (port < 1 || port > 65535) {
        co_return false;
    }
    // A client of its own, closed at the end: nothing of the check outlives it.
    auto client = container.read(serviceClientsProvider)
                      .make(HttpClientOptions{.clock = container.read(clockProvider), .scheduler = &container.scheduler()});
    // The connect limit counts the proxy's tunnel and the TLS handshake through the fresh
    // transport too. A shorter one of its own would fail a slow but working transport before the
    // head limit, which bounds all of that already; so it keeps the limits' default (15 s) and
    // never acts first.
    HttpRequest request{.url = container.read(connectivityCheckUrlProvider),
                        .proxies = {ProxyChoice::http(QStringLiteral("127.0.0.1"), static_cast<int>(port))},
                        .limits = HttpLimits{.head = kProbeHeadLimit,
                                             .total = kProbeHeadLimit,
                                             .maxBodyBytes = kProbeBodyCap}};
    bool confirmed = false;
    try {
        const auto response = co_await client->send(std::move(request));
        // Nothing but 204 confirms: a 200 with a page from somewhere along the way is logged and
        // counts as not confirmed.
        confirmed = response.statusCode == 204;
        if (!confirmed) {
            logger().info(QStringLiteral("transport check answered %1").arg(response.statusCode));
        }
    } catch (...) {
        // A failed or timed-out request means "not confirmed" and does not reach the caller as an
        // exception.
        logger().info(QStringLiteral("transport check failed: ") + ErrorPtr::current()->toString());
    }
    client->close();
    co_return confirmed;
}

QCoro::Task<void> NimbrelGateway::disconnect() {
    auto self = shared_from_this();
    Container& container = m_container;
    const auto revision = ++m_revision;
    // Set before the first step that can fail. It is cleared on the last line only, so a stop that
    // fails or is overtaken leaves it true.
    m_failedStartNeedsStop = true;

    ErrorPtr kept;
    // Gives an error its stage unless it already carries one, records it, and keeps the first that
    // is not about preferences. A preference that was not saved is recorded but does not make the
    // disconnect fail.
    const auto report = [&kept](Stage stage, const ErrorPtr& error) {
        ErrorPtr failure = error;
        if (!error.as<VpnOperationFailure>()) {
            failure = ErrorPtr::make(VpnOperationFailure(stage, error));
        }
        AppLog::record(AppEvent::operationFailed,
                       {.action = QStringLiteral("disconnect"), .error = failure, .stack = failure->trace()});
        if (stage != Stage::preferences && !kept) {
            kept = failure;
        }
    };

    std::optional<QString> intent;
    ErrorPtr intentFailure;
    try {
        intent = co_await requestOperationIntent(container);
    } catch (...) {
        intentFailure = ErrorPtr::current();
    }
    if (intentFailure) {
        // The stop goes ahead even when asking for an intent failed, with whatever revision can be
        // taken from that failure.
        intent = NimbrelCoreService::failedStopIntentRevision(intentFailure);
        report(Stage::coreStop, intentFailure);
    }

    // Not awaited yet: the preference is dealt with first, and a problem there does not keep the
    // stop from being awaited.
    const auto stop = SharedFuture<void>::fromTask(runStageAsync(Stage::coreStop, stopTunnel(container, intent)));

    ErrorPtr unsaved;
    try {
        co_await clearStartedByUser(container);
    } catch (...) {
        unsaved = ErrorPtr::current();
    }
    if (unsaved) {
        logger().warning(QStringLiteral("stop preference not saved"), unsaved);
        report(Stage::preferences, unsaved);
    }

    Completer<void> disconnected;
    // Listening begins before the stop is awaited, so a Disconnected reported in the meantime is
    // not missed.
    Subscription listening = container.listen(
        connectionNotifierProvider,
        [disconnected](const AsyncValue<ConnectionStatus>*, const AsyncValue<ConnectionStatus>& next) mutable {
            if (const auto* status = next.value(); status && status->is<Disconnected>()) {
                disconnected.complete();
            }
        },
        Delivery::immediately);
    // A failed stop throws here, and the wait for the status is skipped.
    co_await stop;
    const auto reported = disconnected.future();
    const QString waiting = QStringLiteral("waiting for the VPN to disconnect");
    // The stop's own return is not the end: the call also waits, for a limited time, until the
    // status says Disconnected.
    co_await withTimeout(reported, kDisconnectWait, container.scheduler(), waiting);
    listening.cancel();
    // Only a failed intent request can be kept by now. It is thrown although the tunnel is down,
    // and `m_failedStartNeedsStop` stays true.
    if (kept) {
        kept.rethrow();
    }
    if (m_revision == revision) {
        m_failedStartNeedsStop = false;
    }
}

QCoro::Task<void> NimbrelGateway::restoreFailedStartStop() {
    auto self = shared_from_this();
    Container& container = m_container;
    // Read and not raised: this is a question to the native side and must not overtake a running
    // operation.
    const auto revision = m_revision;
    // Unknown counts as left behind: offering a stop that is not needed is harmless, missing one
    // leaves a tunnel up.
    bool leftBehind = true;
    bool unsupported = false;
    try {
        const MethodChannel channel(QString::fromLatin1(kIntentChannel), *container.read(nativeMessengerProvider),
                                    container.scheduler());
        const QString method = QStringLiteral("get_vpn_intent");
        const std::optional<Duration> limit = kIntentQueryLimit;
        const auto answer = co_await channel.invoke(method, nullptr, limit);
        // An answer that is not a boolean counts as unknown, and so as true.
        leftBehind = !answer.is_boolean() || answer.get<bool>();
    } catch (const MissingHandlerException&) {
        // A host without a handler for this call leaves the flag as it was, unlike other failures,
        // which count as left behind.
        unsupported = true;
    } catch (...) {
        logger().info(QStringLiteral("VPN intent unknown: ") + ErrorPtr::current()->toString());
    }
    // An operation begun during the query manages the flag itself, and this older answer must not
    // change it.
    if (unsupported || m_revision != revision) {
        co_return;
    }
    // Can set the flag but not clear it: if it was already true, a false answer leaves it true.
    m_failedStartNeedsStop = m_failedStartNeedsStop || leftBehind;
}

}  // namespace quil
