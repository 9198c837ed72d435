#pragma once

#include "app/core/logging/app_logger.h"
#include "app/features/profile/model/profile_entity.h"
#include "app/quil/domain/vpn_mode.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quil {

class Container;

// The connection controller's only way into the core services. It turns a mode into the content
// of the active core profile and starts, replaces or stops the tunnel through the connection
// repository. Every step runs as a named stage, so whatever fails inside leaves as a
// VpnOperationFailure of that stage; the product's own sentences (SubscriptionException) leave
// bare where the gateway itself refuses.
//
// A revision, raised by every operation that changes the tunnel, makes an operation overtaken by
// a newer one (a cancel, a disconnect, another reconnect) end quietly at its next checkpoint and
// drop its failure. `failedStartNeedsStop` marks that a start or stop did not finish cleanly and
// a tunnel may still be up.
//
// Everything it uses (core service, connection and profile repositories, connection status,
// preference cells, the mixed port, the probe's clients) is read from the container at the moment
// of use, never kept. The container must outlive the gateway; the wiring makes one per
// controller. Made through std::make_shared (operations hold the gateway while they run); used on
// the app's event loop only. Operations are virtual so the controller's tests can script them.
class NimbrelGateway : public AppLogger, public std::enable_shared_from_this<NimbrelGateway> {
public:
    // Whether the user's access is usable; absent when the product runs without personal access.
    using AccessCheck = std::function<bool()>;
    // Whether the caller's request still holds; checked at every checkpoint.
    using CurrencyCheck = std::function<bool()>;
    // Whether a replacement of the running tunnel's transport may still go ahead.
    using ReplacementAdmission = std::function<bool()>;

    // The transports this gateway connects.
    static inline const QStringList kConnectableTransports = {
        QStringLiteral("vless-ws"), QStringLiteral("ss2022"), QStringLiteral("hysteria2")};

    static constexpr auto kDisconnectWait = std::chrono::seconds(15);
    static constexpr auto kIntentQueryLimit = std::chrono::seconds(3);
    // The transport check's one bound, from the start to the response head: connecting to the
    // local proxy, its tunnel and the TLS handshake through it included.
    static constexpr auto kProbeHeadLimit = std::chrono::seconds(3);
    static constexpr auto kIntentChannel = "local.nimbrel.app/method";

    explicit NimbrelGateway(Container& container, AccessCheck accessCheck = {});
    virtual ~NimbrelGateway() = default;
    NimbrelGateway(const NimbrelGateway&) = delete;
    NimbrelGateway& operator=(const NimbrelGateway&) = delete;

    // Connects `mode` while the tunnel is down. A failure of an overtaken connect is dropped.
    virtual QCoro::Task<void> connect(VpnMode mode);
    // Binds a coming change of the running tunnel's mode or transport to this revision and
    // answers the operation intent. Overtaken, it throws PlatformException "VPN_INTENT" with
    // details {"kind": "intent_changed"}.
    virtual QCoro::Task<std::optional<QString>> prepareReconnect(VpnMode mode);
    // Connects `mode` over the running tunnel, while nothing overtook `prepareReconnect` and the
    // mode and intent are the prepared ones; otherwise does nothing.
    virtual QCoro::Task<void> reconnectPrepared(VpnMode mode, std::optional<QString> intent);
    // Replaces the running tunnel's transport with `mode`'s. With `admitReplacement`, the
    // replacement asks it before each step that commits, and a refusal after the profile was
    // rewritten puts the previous content back. True when the new transport is in place.
    virtual QCoro::Task<bool> reconnectTransport(VpnMode mode, std::optional<QString> intent,
                                                 CurrencyCheck isCurrent,
                                                 ReplacementAdmission admitReplacement = {});
    // Whether the connectivity check answers 204 through the core's local proxy.
    virtual QCoro::Task<bool> confirmTransport();
    // Stops the tunnel and waits for the status to read disconnected.
    virtual QCoro::Task<void> disconnect();
    // Asks the native side whether a failed start left a tunnel that still needs a stop.
    virtual QCoro::Task<void> restoreFailedStartStop();

    bool failedStartNeedsStop() const { return m_failedStartNeedsStop; }

protected:
    void setFailedStartNeedsStop(bool value) { m_failedStartNeedsStop = value; }

private:
    class TransportReplacement;

    struct ConnectOptions {
        // A tunnel that is connected may be replaced instead of refused.
        bool replaceExisting = false;
        std::shared_ptr<TransportReplacement> replacement;
    };

    struct PreparedReconnect {
        std::uint64_t revision = 0;
        std::optional<QString> intent;
        QString modeId;
        QString fingerprint;
    };

    // Turns `mode` into the active profile and starts it; returns quietly wherever `isCurrent`
    // stops holding.
    QCoro::Task<void> connect(VpnMode mode, CurrencyCheck isCurrent, std::optional<QString> intent,
                              ConnectOptions options);
    QCoro::Task<void> connectNew(VpnMode mode);
    // Throws the access sentence when the access check answers false.
    void requireAccess() const;
    // Holds while the revision is still `revision` (and the gateway still exists).
    CurrencyCheck revisionHolds(std::uint64_t revision) const;

    Container& m_container;
    AccessCheck m_accessCheck;
    std::uint64_t m_revision = 0;
    bool m_failedStartNeedsStop = false;
    std::optional<PreparedReconnect> m_prepared;
};

}  // namespace quil
