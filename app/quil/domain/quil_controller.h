#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/error/app_error.h"
#include "app/core/preferences/key_value_store.h"
#include "app/core/state/change_notifier.h"
#include "app/core/time/clock.h"
#include "app/quil/data/external_subscription.h"
#include "app/quil/data/platform_quil_preferences.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/vpn_mode.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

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
class QuilController final : public ChangeNotifier, public std::enable_shared_from_this<QuilController> {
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

    // Selection, in its plain form: the owned mode whose id is `selectedId`, and its available
    // transports that this controller can connect.
    std::optional<VpnMode> selected() const;
    QStringList availableTransportIds() const;

    // Guards.
    bool hasAccess() const;
    bool canSelect() const;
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

    std::optional<WallTime> m_ownedRetryNotBefore;
    std::optional<WallTime> m_externalRetryNotBefore;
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
    QString m_manualTransport = kDefaultTransportId;
    std::shared_ptr<HttpExternalSubscriptionSource> m_externalSource;
    std::shared_ptr<FileExternalSubscriptionStore> m_externalStore;
    std::optional<ExternalSubscriptionSnapshot> m_externalSnapshot;
    PrepareModes m_prepareModes;
    bool m_showTechnicalModes = false;
    std::optional<SubscriptionSnapshot> m_ownedSnapshot;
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
    std::uint64_t m_generation = 0;
    bool m_reconnecting = false;
    std::optional<QString> m_coreFailure;
    const Clock& m_clock;
    ConnectionQuality m_quality;
};

}  // namespace quil
