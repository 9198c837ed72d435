#pragma once

#include "app/core/async/serial_queue.h"
#include "app/core/async/shared_future.h"
#include "app/core/async/stream.h"
#include "app/core/container/container.h"
#include "app/core/container/provider.h"
#include "app/core/logging/infra_logger.h"
#include "app/core/utils/result.h"
#include "app/features/connection/model/connection_failure.h"
#include "app/nimbrelcore/core_link.h"
#include "app/nimbrelcore/keyed_listeners.h"
#include "app/nimbrelcore/warp_config_result.h"
#include "app/singbox/model/core_status.h"
#include "app/singbox/model/singbox_config_option.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quil {

// The only object of the app that talks to the VPN cores: the in-process core (parsing, options,
// WARP, its log and its status while no worker exists) and the worker core of a connection (the
// replayed options, Start, Stop, status, logs and statistics). One lives for the whole run
// (`nimbrelCoreServiceProvider`). Everything runs on the app's event loop; the operations hold
// the service alive while they run.
class NimbrelCoreService : public InfraLogger, public std::enable_shared_from_this<NimbrelCoreService> {
public:
    using TextResult = Result<Unit, QString>;

    static constexpr auto kOptionsDeadline = std::chrono::seconds(10);
    static constexpr auto kWorkerOptionsDeadline = std::chrono::seconds(5);
    static constexpr auto kStopDeadline = std::chrono::seconds(5);
    static constexpr auto kParseDeadline = std::chrono::seconds(10);
    static constexpr auto kRecoverySetupLimit = std::chrono::seconds(10);
    // The core's WARP registration talks to an outside service; without a bound a stalled
    // registration would hold its caller for ever.
    static constexpr auto kWarpDeadline = std::chrono::seconds(60);

    // Listener keys; those that begin with "bg" belong to the worker and go when it stops.
    static inline const QString kNativeStatusKey = QStringLiteral("nativeStatus");
    static inline const QString kStatusKey = QStringLiteral("bgStatusListener");
    static inline const QString kWorkerPrefix = QStringLiteral("bg");
    static inline const QString kForegroundPrefix = QStringLiteral("fg");

    // `ref` is the service's own cell, which lives for the whole run.
    static std::shared_ptr<NimbrelCoreService> create(CellRef ref, std::shared_ptr<CoreLink> core);

    // The start-up set-up of the in-process core; never fails. A set-up it sees succeed for the
    // first time is announced (logged, restart counter bumped).
    QCoro::Task<void> init();
    // Queues the in-process core's set-up, or joins the one queued or running.
    QCoro::Task<TextResult> setup();

    // The status stream; a new listener first gets the latest published status, if any.
    Stream<CoreStatus> watchStatus();
    // The worker core's statistics; throws when the core was never set up.
    Stream<ncore::SystemInfo> watchStats();
    const CoreStatus& status() const { return m_status; }

    // The listeners of the core's status and logs on `client`, and of the worker recovery.
    void startListeningStatus(const std::shared_ptr<CoreClient>& client);
    void startListeningLogs(const QString& prefix, const std::shared_ptr<CoreClient>& client);
    void listenNativeStatus();
    // Drops the worker's listeners.
    void stopListenSingle();

    // The revision a failed native VPN intent carries, if `error` is such a failure.
    static std::optional<QString> failedStopIntentRevision(const ErrorPtr& error);

    struct StartOptions {
        // Asked once the operation is open; false ends the start at once, successfully.
        std::function<bool()> admitReplacement;
        std::optional<QString> intentRevision;
        // Whether the caller's request is still current; a start overtaken by a newer request
        // gives up.
        std::function<bool()> isCurrent;
    };
    QCoro::Task<Result<Unit, ConnectionFailure>> start(QString profilePath, QString profileName,
                                                       bool disableMemoryLimit,
                                                       StartOptions options = {});
    // One stop at a time, after any running start; concurrent callers share it. Succeeds only
    // when the helper confirmed the shutdown.
    QCoro::Task<TextResult> stop(std::optional<QString> intentRevision = std::nullopt);
    QCoro::Task<TextResult> restart(QString profilePath, QString profileName, bool disableMemoryLimit);

    // Applies the options to the in-process core and, with a worker, to it too; the accepted
    // request is kept and replayed to every new worker.
    QCoro::Task<TextResult> changeOptions(SingboxConfigOption options);
    // Has the in-process core parse the file at `tempPath` and write the resulting configuration
    // to `configPath`.
    QCoro::Task<TextResult> validateConfigByPath(QString configPath, QString tempPath);
    // The in-process core's configuration for a link text. Throws GrpcError, TimeoutException,
    // FormatException "Mode preparation failed" or StateError "Failed to prepare VPN mode".
    QCoro::Task<QString> parseModeConfiguration(QString content);
    // A new WARP account from the in-process core; throws what the call throws.
    QCoro::Task<WarpConfigResult> generateWarpConfig(QString licenseKey, QString accountId,
                                                     QString accessToken);

private:
    NimbrelCoreService(CellRef ref, std::shared_ptr<CoreLink> core);

    using SetupFuture = SharedFuture<TextResult>;
    using StreamErrorHandler = std::function<void(const ErrorPtr&)>;

    SetupFuture queueForegroundSetup();
    QCoro::Task<TextResult> setupForeground();
    QCoro::Task<void> prepareForeground();
    QCoro::Task<ncore::ParseResponse> parseConfigWithRecovery(ncore::ParseRequest request);

    QCoro::Task<Result<Unit, ConnectionFailure>> startWorker(QString profilePath, QString profileName,
                                                             bool disableMemoryLimit);
    QCoro::Task<void> cleanupFailedStart();
    QCoro::Task<TextResult> stopAfterPendingStart(std::optional<QString> intentRevision);
    QCoro::Task<TextResult> stopWithLease();
    QCoro::Task<TextResult> stopConfirmed();
    QCoro::Task<void> closeOperation();
    bool isStopPending() const { return m_pendingStop && !m_pendingStop->isReady(); }

    // Keeps the subscription of `makeStream` under `key`, replacing the key's earlier listener.
    // The first error (of the stream or of `onItem`) ends the listener and reaches `onError`.
    template <typename T>
    void listenSingle(const QString& key,
                      const std::function<Stream<T>(KeyedListeners::Token)>& makeStream,
                      std::function<void(KeyedListeners::Token, const T&)> onItem,
                      StreamErrorHandler onError = {});
    StreamErrorHandler streamFailure(const QString& key, KeyedListeners::Token token,
                                     StreamErrorHandler onError);
    void handleNativeStatus(KeyedListeners::Token token, const CoreStatus& value);
    void logCoreMessage(const ncore::LogMessage& message) const;

    void publish(const CoreStatus& status);
    void emitStatus(const CoreStatus& status);
    void bumpRestartSignal();
    std::shared_ptr<CoreClient> requireForeground() const;

    CellRef m_ref;
    std::shared_ptr<CoreLink> m_core;
    Scheduler& m_scheduler;

    CoreStatus m_status = CoreStatus::stopped();
    StreamController<CoreStatus> m_statusStream;
    std::optional<CoreStatus> m_lastEmitted;

    bool m_startInProgress = false;
    std::optional<Completer<void>> m_startCompletion;
    bool m_startClosing = false;
    bool m_workerStopped = false;
    std::optional<SharedFuture<TextResult>> m_pendingStop;
    std::optional<ncore::ChangeNimbrelSettingsRequest> m_lastSettings;

    KeyedListeners m_listeners;
    std::optional<CoreStatus> m_latestNativeStatus;
    std::optional<CoreStatus> m_lastNativeStatus;

    SerialQueue m_foregroundChain;
    std::optional<SetupFuture> m_pendingSetup;
    std::shared_ptr<SetupFuture::State> m_announcedSetup;
};

template <typename T>
void NimbrelCoreService::listenSingle(
    const QString& key, const std::function<Stream<T>(KeyedListeners::Token)>& makeStream,
    std::function<void(KeyedListeners::Token, const T&)> onItem, StreamErrorHandler onError) {
    const auto token = m_listeners.renew(key);
    Stream<T> stream = makeStream(token);
    auto failed = streamFailure(key, token, std::move(onError));
    m_listeners.hold(key, stream.listen(
                              [token, onItem = std::move(onItem), failed](const T& item) {
                                  try {
                                      onItem(token, item);
                                  } catch (...) {
                                      failed(ErrorPtr::current());
                                  }
                              },
                              failed));
}

}  // namespace quil
