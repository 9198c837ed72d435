#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/error/app_error.h"
#include "app/core/preferences/key_value_store.h"
#include "app/core/state/change_notifier.h"
#include "app/core/time/clock.h"
#include "app/quil/data/external_subscription.h"
#include "app/quil/data/platform_quil_preferences.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/mode_refresh.h"
#include "app/quil/domain/vpn_mode.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quil {

class FileExternalSubscriptionStore;
class HttpExternalSubscriptionSource;
class NimbrelGateway;
class SubscriptionSource;
class SubscriptionStore;

namespace test {
class QuilControllerTestAccess;
}

// The displayed connection state. The names are what the event log records and what the
// mobility sync sends to native code.
enum class TunnelState { disconnected, connecting, connected, disconnecting, failed };
QString tunnelStateName(TunnelState state);
// "TunnelState." followed by the name.
QString tunnelStateText(TunnelState state);

// The mode code of product events: "smart", "dynamic", "frankfurt", "direct", "external" or
// "unknown" (no mode).
QString logModeCode(const std::optional<VpnMode>& mode);

// Times one connect attempt for the connection-state event and classifies how a connection
// ended: a success with its duration, a drop by the core, a user's disconnect, a failed attempt.
class ConnectionQuality {
public:
    struct Observation {
        std::optional<qint64> durationMs;
        std::optional<QString> quality;
    };

    explicit ConnectionQuality(const Clock& clock) : m_clock(&clock) {}

    // A connect or reconnect begins; a running stopwatch keeps its start.
    void start();
    // The user asked for a disconnect.
    void stop();
    Observation observe(const QString& stateName);

private:
    const Clock* m_clock;
    std::optional<MonoTime> m_stopwatch;
    bool m_wasConnected = false;
    bool m_stoppedByUser = false;
};

namespace detail {
// Gives the controller its dispose hook under another name: the controller's own `disposed()` is
// the observable flag.
class QuilControllerDisposal : public ChangeNotifier {
public:
    using ChangeNotifier::ChangeNotifier;

protected:
    void disposed() final { whenDisposed(); }
    virtual void whenDisposed() = 0;
};
}  // namespace detail

// The product's central state holder for the tunnel: every screen, the tray and the window read
// it and call it. It turns the user's requests into calls of the operation gateway, keeps the
// displayed state, the one message shown to the user and the traffic rates, and records the
// product events of its operations.
//
// Operations that change the connection, the modes or a setting run one at a time through the
// gate; a request that arrives while one runs is dropped, never queued. The one exception is the
// power button while connecting, whose cancellation runs beside the gate held by the connect. A
// failure never leaves the gate: it becomes one of the fixed sentences below.
//
// A generation, raised by every connect attempt, every cancellation and every core report that
// brings the tunnel down, makes a connect step overtaken by newer work end quietly at its next
// check. Made through std::make_shared (running operations hold the controller); used on the
// app's event loop only. After `dispose` nothing notifies and running bodies end at their next
// check.
class QuilController final : public detail::QuilControllerDisposal, public std::enable_shared_from_this<QuilController> {
    Q_OBJECT
public:
    using StopMeasuring = std::function<SharedFuture<void>()>;
    using AccessReady = std::function<std::optional<bool>()>;
    using CurrentUserId = std::function<std::optional<QString>()>;
    using PreferredTransport = std::function<std::optional<QString>(const VpnMode&, const QStringList&)>;
    using TransportSelection = std::function<void(const QString& transportId, const QString& reason)>;
    using PrepareModes = std::function<QCoro::Task<void>(std::vector<VpnMode>)>;

    struct Inputs {
        std::shared_ptr<SubscriptionSource> subscriptionSource;
        std::shared_ptr<SubscriptionStore> subscriptionStore;
        std::shared_ptr<HttpExternalSubscriptionSource> externalSource;
        std::shared_ptr<FileExternalSubscriptionStore> externalStore;
        std::shared_ptr<NimbrelGateway> gateway;
        PlatformQuilPreferences preferences;
        // The loaded store the preferences read and write.
        std::shared_ptr<KeyValueStore> preferenceStore;
        // The owned subscription's address; kept in its canonical form.
        QString profileUrl;
        StopMeasuring stopMeasuring;
        AccessReady accessReady;
        CurrentUserId currentUserId;
        PreferredTransport preferredTransport;
    };

    // Sentences of the gate.
    static inline const QString kSettingsFailed =
        QStringLiteral("Не удалось сохранить настройку. Попробуйте ещё раз.");
    static inline const QString kExternalFailed =
        QStringLiteral("Не удалось подготовить внешние серверы. Попробуйте ещё раз.");
    static inline const QString kNoSpace = QStringLiteral(
        "Недостаточно места на устройстве для VPN-профиля. Освободите место и повторите подключение.");
    static inline const QString kStateNotSaved = QStringLiteral("VPN отключён, но не удалось сохранить состояние.");
    static inline const QString kDisconnectUnconfirmed =
        QStringLiteral("Не удалось подтвердить отключение. Попробуйте ещё раз.");
    static inline const QString kStartFailed =
        QStringLiteral("Не удалось запустить VPN. Повторите подключение или сообщите об ошибке.");
    static inline const QString kModesNotLoaded =
        QStringLiteral("Не удалось загрузить режимы. Проверьте соединение и повторите.");
    static inline const QString kRefreshFailed =
        QStringLiteral("Не удалось обновить подписку. Сохранённые режимы остались на месте.");

    // Sentences of the subscription refresh.
    static inline const QString kReplyUnverified =
        QStringLiteral("Не удалось проверить ответ сервера подписки. Попробуйте позже.");
    static inline const QString kExternalUnverified = QStringLiteral("Не удалось проверить внешнюю подписку.");
    static inline const QString kRefreshNotStarted =
        QStringLiteral("Не удалось подтвердить отключение VPN. Обновление не начато.");
    static inline const QString kModesNotRefreshed =
        QStringLiteral("Не удалось обновить режимы. Сохранён предыдущий список.");
    static inline const QString kUpdateCheckFailed = QStringLiteral("Не удалось проверить новую версию приложения.");
    static inline const QString kRepeatRefresh = QStringLiteral(" Повторите обновление.");
    // How long fetches of a subscription pause after one failed.
    static constexpr std::chrono::seconds kRetryPause{1800};

    // The step a full refresh runs after the subscriptions (the app-update check).
    using AfterStep = std::function<QCoro::Task<void>()>;

    QuilController(Inputs inputs, const Clock& clock, QObject* parent = nullptr);
    ~QuilController() override;

    // Observable fields.
    TunnelState state() const { return m_state; }
    const std::optional<VpnMode>& activeMode() const { return m_activeMode; }
    const std::optional<QString>& selectedId() const { return m_selectedId; }
    bool busy() const { return m_busy; }
    bool initialized() const { return m_initialized; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QString>& settingsError() const { return m_settingsError; }
    const std::optional<WallTime>& connectedAt() const { return m_connectedAt; }
    std::optional<double> downloadMbps() const { return m_downloadMbps; }
    std::optional<double> uploadMbps() const { return m_uploadMbps; }
    const std::optional<SubscriptionSnapshot>& ownedSnapshot() const { return m_ownedSnapshot; }
    const std::optional<ExternalSubscriptionSnapshot>& externalSnapshot() const { return m_externalSnapshot; }
    bool showTechnicalModes() const { return m_showTechnicalModes; }
    bool automaticTransportSelection() const { return m_automaticTransportSelection; }
    const QString& manualTransport() const { return m_manualTransport; }
    const QStringList& connectableTransports() const { return m_connectableTransports; }
    bool cancelInFlight() const { return m_cancelInFlight.has_value(); }
    bool disposed() const { return isDisposed(); }
    TunnelState coreTunnelState() const { return m_coreTunnelState; }
    const QString& profileUrl() const { return m_profileUrl; }

    // Installed by the connected transport monitor: told of each transport that becomes current.
    void setOnTransportSelection(TransportSelection callback) { m_onTransportSelection = std::move(callback); }
    // Installed by the wiring: prepares the native configurations of modes.
    void setPrepareModes(PrepareModes callback) { m_prepareModes = std::move(callback); }
    // The gateway of the controller's operations. The wiring stops the tunnel through it when the
    // user's access is revoked, outside the gate.
    std::shared_ptr<NimbrelGateway> gateway() const { return m_gateway; }
    // Tells the listeners that the user's access changed, so they read the guards again.
    void accessChanged() { notify(); }

    static inline const QString kTransportUnavailable =
        QStringLiteral("Этот транспорт недоступен для выбранного режима на этом устройстве.");
    static inline const QString kTransportUnconfirmed = QStringLiteral("Новый протокол не ответил на проверку.");

    // Selection. The combined list is made once per change of either snapshot or the manual
    // transport; reads between changes cost a comparison of three counters.
    //
    // All modes, each set to the manual transport. Throws SubscriptionException `kTooManyModes`
    // when the snapshots combine to more than `kMaxCombinedModes`: only caches written under
    // another account reach that, since refreshes and imports refuse such a list first.
    const std::vector<VpnMode>& modes() const;
    // `modes`, or none where it throws: what a screen reads while it paints, so that a list over
    // the limit leaves the screen as if there were no modes instead of stopping its update.
    const std::vector<VpnMode>& modesOrNone() const;
    // What the pickers show: ordered and filtered by the owned snapshot's picker presentation,
    // technical modes only while shown. Empty, like every getter below, where `modes` throws, so
    // that a paint never fails; the failure shows through the gate.
    const std::vector<VpnMode>& visibleModes() const;
    // The first of `modes` whose id is `selectedId`.
    std::optional<VpnMode> selected() const;
    // The active mode's transport; while not connected and without one, the selected mode's.
    std::optional<QString> currentTransportId() const;
    // The selected mode's transports that this controller can connect.
    QStringList availableTransportIds() const;
    bool isTransportAvailable(const QString& transportId) const;

    // Guards.
    bool hasAccess() const;
    bool canSelect() const;
    // `canSelect`, and the selected mode lets the user pick its transport.
    bool canSelectTransport() const;
    bool canRetryDisconnect() const;
    bool canToggle() const;

    // The power button: connects, disconnects, cancels a running connect or retries a pending
    // disconnect. Ends when the work it started ends; never fails.
    QCoro::Task<void> toggle();
    // True only when a disconnect ran to its end; false at once while an operation runs.
    QCoro::Task<bool> prepareToExit();
    // The tunnel state the core services report, with the failure text they give.
    void coreState(TunnelState state, std::optional<QString> failure = std::nullopt);
    // The core's rates in bytes per second; kept as Mbit/s while connected. Does not notify.
    void traffic(std::optional<double> downloadBytesPerSecond, std::optional<double> uploadBytesPerSecond);

    QString logMode() const;

    // Picker selection among `visibleModes`; while connected it reconnects to the new mode. A
    // selection that was stored stays even when the reconnect then fails.
    QCoro::Task<void> select(QString modeId);
    // The same from the Smart/Dynamic control: only those two modes, whether shown or not.
    QCoro::Task<void> selectLogical(QString modeId);
    // The user's transport for the selected mode; it turns automatic selection off. An id the
    // mode can't use here is answered with `kTransportUnavailable` at once.
    QCoro::Task<void> selectTransport(QString transportId);
    QCoro::Task<void> setAutomaticTransportSelection(bool enabled);
    QCoro::Task<void> setShowTechnicalModes(bool shown);

    using Admission = std::function<bool()>;
    // Moves the running tunnel to another transport of its mode, for the connected transport
    // monitor, which gives the reason ("fallback", "fastest"). `admit` is asked before anything
    // is touched and before each step of the replacement that commits. True when a switch was
    // carried out, or attempted and rolled back to the former transport ("recovery"); false when
    // nothing was replaced. Dropped (false) while another operation runs.
    QCoro::Task<bool> switchAutomaticTransport(QString transportId, std::optional<QString> intentRevision,
                                               QString reason, Admission admit);

    // Subscription refresh. `initialize` runs once: every call gives the future of the first.
    SharedFuture<void> initialize();
    // Refreshes the subscriptions; with `onlyIfStale`, only those stale and out of their pause.
    // Nothing happens while busy or before initialisation.
    QCoro::Task<void> refresh(bool onlyIfStale = false);
    // The home screen's full refresh: disconnects first, then refreshes both subscriptions and
    // runs `afterStep`. True only when it ran to its end without a message.
    QCoro::Task<bool> refreshAll(AfterStep afterStep = {});
    void cancelModeRefresh();
    // A refresh runs and is not cancelled.
    bool refreshingModes() const;
    // Imports the subscription of another provider from the link the user entered.
    QCoro::Task<bool> importExternalSubscription(QString link);
    QCoro::Task<bool> removeExternalSubscription();

private:
    friend class test::QuilControllerTestAccess;

    using Body = std::function<QCoro::Task<void>()>;
    struct FailureChoice {
        QString message;
        // The row that keeps the core's state: the disconnect's state was not saved, or not
        // confirmed.
        bool keepsCoreState = false;
    };

    // The gate. Runs `body` unless another operation runs; completes normally whatever it does.
    QCoro::Task<void> exclusive(Body body, QString operation = QStringLiteral("refresh"), bool connection = false);
    FailureChoice failureMessage(const ErrorPtr& error, const QString& operation, bool connection,
                                 bool beganUp) const;
    bool failedStartNeedsStop() const;
    void notify();

    static QCoro::Task<void> toggleBody(std::shared_ptr<QuilController> self);
    static QCoro::Task<void> connectBody(std::shared_ptr<QuilController> self);
    static QCoro::Task<void> retryDisconnectBody(std::shared_ptr<QuilController> self);
    static QCoro::Task<void> exitBody(std::shared_ptr<QuilController> self, std::shared_ptr<bool> done);
    static QCoro::Task<void> cancelConnect(std::shared_ptr<QuilController> self);
    bool holds(std::uint64_t generation) const { return !isDisposed() && m_generation == generation; }
    // A change of mode or transport the user asked for starts replacing the running tunnel, which
    // ran the mode of code `runningMode`.
    void beginUsersReconnect(QString runningMode);
    void endUsersReconnect();
    // The mode code of the record of a core report. The replaced tunnel's reports of going down
    // carry its own, and the report of its end makes that end the user's and lets the mark go.
    QString takeRecordedMode(TunnelState state);

    // A field whose every assignment counts a revision, so the combined list knows when to be
    // made again without comparing snapshots.
    template <typename T>
    class Revised {
    public:
        Revised() = default;
        Revised(T value) : m_value(std::move(value)) {}
        Revised& operator=(T value) {
            m_value = std::move(value);
            ++m_revision;
            return *this;
        }
        void reset() { *this = T{}; }
        const T& get() const { return m_value; }
        decltype(auto) value() const { return m_value.value(); }
        operator const T&() const { return m_value; }
        const T& operator->() const { return m_value; }
        decltype(auto) operator*() const { return *m_value; }
        explicit operator bool() const { return static_cast<bool>(m_value); }
        bool has_value() const { return m_value.has_value(); }
        std::uint64_t revision() const { return m_revision; }

    private:
        T m_value{};
        std::uint64_t m_revision = 0;
    };

    struct ModeCache {
        std::uint64_t owned = 0;
        std::uint64_t external = 0;
        std::uint64_t transport = 0;
        bool made = false;
        std::vector<VpnMode> modes;
        // The combination's failure; `modes` is then empty.
        std::optional<QString> failure;
        bool visibleMade = false;
        bool visibleShowsTechnical = false;
        std::vector<VpnMode> visible;
    };
    const ModeCache& modeCache() const;

    // The selection rule over `modes`, keeping `keep` when it qualifies.
    std::optional<QString> chooseModes(const std::vector<VpnMode>& modes, const std::optional<QString>& keep) const;
    // The selection rule over what `owned` combines to with the external snapshot. Throws
    // SubscriptionException above the mode limit.
    std::optional<QString> choose(const std::optional<SubscriptionSnapshot>& owned,
                                  const std::optional<QString>& keep) const;
    std::optional<VpnMode> selectCandidate(const QString& modeId, bool logicalControl) const;
    QCoro::Task<void> selectMode(QString modeId, bool logicalControl);
    static QCoro::Task<void> selectBody(std::shared_ptr<QuilController> self, QString modeId, bool logicalControl,
                                        std::uint64_t generation);
    static QCoro::Task<void> transportBody(std::shared_ptr<QuilController> self, QString transportId,
                                           std::uint64_t generation);
    static QCoro::Task<void> automaticTransportBody(std::shared_ptr<QuilController> self, bool enabled);
    static QCoro::Task<void> technicalModesBody(std::shared_ptr<QuilController> self, bool shown);
    struct Switch;
    static QCoro::Task<void> switchBody(std::shared_ptr<QuilController> self, std::shared_ptr<Switch> change);
    // Stores the selection with both caches.
    QCoro::Task<void> saveSelection(QString modeId);
    // Writes the transport (when asked) and the automatic flag; on a failure puts the values the
    // fields still hold back and throws the first error.
    QCoro::Task<void> saveTransportPreference(bool automatic, QString transportId, bool writeTransport);

    // The refresh side.
    using RefreshBody = std::function<QCoro::Task<void>(std::shared_ptr<ModeRefresh>)>;
    void whenDisposed() override;
    bool ownedNeedsRefresh() const;
    bool externalNeedsRefresh() const;
    bool needsRefresh() const;
    bool retryAllowed(const std::optional<MonoTime>& notBefore) const;
    bool isDue(const QDateTime& updatedAt) const;
    static QCoro::Task<void> initializeBody(std::shared_ptr<QuilController> self);
    static QCoro::Task<void> withModeRefresh(std::shared_ptr<QuilController> self, RefreshBody body);
    static QCoro::Task<void> refreshSubscriptions(std::shared_ptr<QuilController> self,
                                                  std::shared_ptr<ModeRefresh> token, bool onlyIfStale);
    static QCoro::Task<void> fetchAndSave(std::shared_ptr<QuilController> self, std::shared_ptr<ModeRefresh> token);
    static QCoro::Task<void> fetchExternalAndSave(std::shared_ptr<QuilController> self,
                                                  std::shared_ptr<ModeRefresh> token);
    static QCoro::Task<void> refreshAllBody(std::shared_ptr<QuilController> self, std::shared_ptr<ModeRefresh> token,
                                            AfterStep afterStep, std::shared_ptr<bool> completed);
    static QCoro::Task<void> importBody(std::shared_ptr<QuilController> self, QString link,
                                        std::shared_ptr<bool> done);
    static QCoro::Task<void> removeBody(std::shared_ptr<QuilController> self, std::shared_ptr<bool> done);

    // Monotonic, so setting the system clock back cannot stretch a pause.
    std::optional<MonoTime> m_ownedRetryNotBefore;
    std::optional<MonoTime> m_externalRetryNotBefore;
    QString m_profileUrl;
    std::shared_ptr<SubscriptionSource> m_subscriptionSource;
    std::shared_ptr<SubscriptionStore> m_subscriptionStore;
    std::shared_ptr<NimbrelGateway> m_gateway;
    StopMeasuring m_stopMeasuring;
    AccessReady m_accessReady;
    CurrentUserId m_currentUserId;
    PreferredTransport m_preferredTransport;
    PlatformQuilPreferences m_preferences;
    std::shared_ptr<KeyValueStore> m_preferenceStore;
    // The gateway's: the transports it can connect.
    const QStringList m_connectableTransports;
    bool m_automaticTransportSelection = true;
    TransportSelection m_onTransportSelection;
    Revised<QString> m_manualTransport = kDefaultTransportId;
    std::shared_ptr<HttpExternalSubscriptionSource> m_externalSource;
    std::shared_ptr<FileExternalSubscriptionStore> m_externalStore;
    Revised<std::optional<ExternalSubscriptionSnapshot>> m_externalSnapshot;
    PrepareModes m_prepareModes;
    bool m_showTechnicalModes = false;
    Revised<std::optional<SubscriptionSnapshot>> m_ownedSnapshot;
    std::optional<QString> m_selectedId;
    std::optional<VpnMode> m_activeMode;
    TunnelState m_state = TunnelState::disconnected;
    TunnelState m_coreTunnelState = TunnelState::disconnected;
    bool m_busy = false;
    bool m_initialized = false;
    std::optional<QString> m_error;
    std::optional<QString> m_settingsError;
    std::optional<WallTime> m_connectedAt;
    std::optional<double> m_downloadMbps;
    std::optional<double> m_uploadMbps;
    std::optional<SharedFuture<void>> m_initialization;
    std::optional<SharedFuture<void>> m_cancelInFlight;
    std::shared_ptr<ModeRefresh> m_modeRefresh;
    std::uint64_t m_generation = 0;
    bool m_reconnecting = false;
    // The mode code of the running tunnel that a reconnect the user asked for is taking down: its
    // end is the user's, not a drop, and its records name the mode it ran, not the one replacing
    // it. Held only while that reconnect runs and until that end is reported, so that a later
    // loss still counts as dropped.
    std::optional<QString> m_replacedMode;
    std::optional<QString> m_coreFailure;
    const Clock& m_clock;
    ConnectionQuality m_quality;
    mutable ModeCache m_modeCache;
};

}  // namespace quil
