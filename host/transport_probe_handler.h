#pragma once

#include "app/core/time/clock.h"
#include "app/quil/data/mobile_transport_quality_source.h"
#include "host/helper_channel_handler.h"
#include "host/native_channel_handler.h"
#include "host/network_path_monitor.h"
#include "host/probe_proxy.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace quil::host {

// The native side of "local.tarsen.quilvpn/transport-quality": one probe session at a time.
// "start" {"id", "leaf" (JSON text), "port", "password", "connectedPath"?} opens the session's
// proxy on 127.0.0.1 (an earlier session ends first); "valid" (id) tells whether the session
// still lives on the path it started on; "stop" (id) ends it; "connectedPath" reports the
// default path under a running tunnel with the tunnel's server address. A session nobody stops
// ends itself after `kLifetime`. Ids and passwords are checked for form and never logged.
class TransportProbeHandler final : public NativeChannelHandler {
public:
    static constexpr auto kChannel = MobileTransportQualitySource::kChannel;
    static constexpr Duration kLifetime = std::chrono::seconds(60);
    static constexpr qsizetype kTokenLength = 32;
    static constexpr int kLowestPort = 1024;
    static constexpr std::size_t kMostLeafBytes = 64 * 1024;

    struct Setup {
        std::shared_ptr<NetworkPathMonitor> monitor;
        std::shared_ptr<const RelayedTunnel> tunnel;
        Scheduler* scheduler = &SystemClock::instance();
        // Trusted beside the system's roots when a leaf's TLS answer is checked, read at each
        // start; the service's extra authority when not given (installed after the handlers).
        std::function<QByteArray()> extraCaPem;
        // For tests only: leaf ports that stand for other ports (the service's fixed ports on
        // local test servers). The program never sets one.
        std::map<std::uint16_t, std::uint16_t> leafPortRoutes;
        // The probe proxy's real-time connect limit; only tests on a busy machine change it.
        std::chrono::milliseconds probeConnectLimit{ProbeProxy::kConnectLimitMs};
    };

    explicit TransportProbeHandler(Setup setup);
    ~TransportProbeHandler() override;

    QString channel() const override { return QString::fromLatin1(kChannel); }
    QCoro::Task<nlohmann::ordered_json> handle(MethodCall call) override;

private:
    struct Session {
        QString id;
        std::unique_ptr<ProbeProxy> proxy;
        // The path identity at the start (none without a path) and, for a connected check, its token.
        std::optional<std::string> identity;
        std::optional<QString> token;
        Timer lifetime;
    };

    QCoro::Task<nlohmann::ordered_json> connectedPath();
    void start(const nlohmann::ordered_json& arguments);
    bool valid(const nlohmann::ordered_json& id) const;
    void stop();

    Setup m_setup;
    std::unique_ptr<Session> m_session;
    // The tunnel server's address, looked up once per server name.
    std::string m_lookedUpServer;
    QString m_serverAddress;
};

}  // namespace quil::host
