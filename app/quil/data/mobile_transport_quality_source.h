#pragma once

#include "app/core/async/stream.h"
#include "app/core/http/http_client_factory.h"
#include "app/core/logging/infra_logger.h"
#include "app/core/platform/binary_messenger.h"
#include "app/core/platform/method_channel.h"
#include "app/core/time/clock.h"
#include "app/quil/data/mode_configuration_builder.h"
#include "app/quil/domain/transport_quality_source.h"

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quil {

class HttpClient;

// Measures transports through short-lived probe sessions on the host's native side. For each
// transport the app builds the transport's ingress outbound (the leaf), asks the host to run an
// authenticated proxy on a loopback port that sends traffic through exactly that leaf, makes
// three HTTPS probes through it, asks whether the session stayed valid and stops it. Sessions run
// one after the other, and every session started is stopped, whatever happened to its check.
// While the tunnel is up the same routine checks the connected path, with every name of the
// leaf resolved to the server address the host reports for the path.
//
// The session id and the proxy password are fresh random tokens per session; the password goes
// to the host and to the proxy only, never to a log line. Made through std::make_shared; used on
// the app's event loop only. The messenger, clock and scheduler must outlive it.
class MobileTransportQualitySource final : public TransportQualitySource,
                                           public InfraLogger,
                                           public std::enable_shared_from_this<MobileTransportQualitySource> {
public:
    // The in-process core's configuration text for a link.
    using Parse = std::function<QCoro::Task<QString>(QString link)>;

    static constexpr auto kChannel = "local.tarsen.quilvpn/transport-quality";
    static constexpr auto kNetworkChannel = "local.tarsen.quilvpn/transport-quality-network";
    static inline const QStringList kSupportedTransports = {QStringLiteral("vless-ws"), QStringLiteral("ss2022"),
                                                            QStringLiteral("hysteria2")};

    static constexpr Duration kIngressLookupLimit = std::chrono::seconds(4);
    static constexpr Duration kStartLimit = std::chrono::seconds(10);
    // The host's answer on whether a session stayed valid; a silent host would otherwise hold
    // the measurement, and every check after it, for ever.
    static constexpr Duration kValidLimit = std::chrono::seconds(5);
    static constexpr Duration kStopLimit = std::chrono::seconds(5);
    static constexpr Duration kConnectedPathLimit = std::chrono::seconds(5);
    static constexpr Duration kProbeLimit = std::chrono::seconds(3);
    static constexpr qsizetype kProbeBodyCap = 8192;

    // Where the probes go and how they are made. The defaults are this run's outside hosts.
    struct Reach {
        // Trust of the outside hosts.
        HttpClientFactory clients;
        // Answers 204 at "/generate_204".
        QString connectivityCheckUrl;
        // Answers 200 at "/cdn-cgi/trace".
        QString cdnTraceUrl;

        static Reach outsideHosts();
    };

    MobileTransportQualitySource(Parse parse, BinaryMessenger& messenger, Reach reach,
                                 QStringList supportedTransports = kSupportedTransports,
                                 Clock& clock = SystemClock::instance(),
                                 Scheduler& scheduler = SystemClock::instance());

    // The mode's ingress outbound for the selected transport, as a probe session runs it: built
    // without automatic candidates, tagged "probe", without "detour", its server name resolved to
    // IPv4 within 4 s (by `lookupAddresses` when given) unless it is an AmneziaWG endpoint. Throws
    // FormatException "Not an owned mode" or "A probe must have one ingress", SocketException
    // "Ingress DNS unavailable", or what the configuration build throws.
    static QCoro::Task<nlohmann::ordered_json> prepareTransportProbe(VpnMode mode, Parse parse,
                                                                     AddressLookup lookupAddresses,
                                                                     Scheduler& scheduler);

    QCoro::Task<TransportQualityMap> measure(VpnMode mode, ResultCallback onResult = {}) override;
    QCoro::Task<std::optional<ConnectedTransportMeasurements>> measureConnected(VpnMode mode,
                                                                              QStringList transports) override;
    // Also closes the probe in flight at once.
    QCoro::Task<void> cancel() override;
    void dispose() override;
    Stream<Unit> networkChanges() override;

private:
    using Self = std::shared_ptr<MobileTransportQualitySource>;
    // Where a transport's check was when it failed, as its log line names it.
    enum class Stage { prepare, start, measure };
    static QString stageName(Stage stage);

    // What the connected path's checks hand every session of one run.
    struct ConnectedPath {
        QString token;
        QString address;
    };

    static QCoro::Task<TransportQualityMap> measureTransports(Self self, VpnMode mode, QStringList transports,
                                                              std::uint64_t generation, ResultCallback onResult,
                                                              std::optional<ConnectedPath> path);
    // One transport's session; absent when it gave no quality.
    static QCoro::Task<std::optional<TransportQuality>> checkTransport(Self self, VpnMode mode, QString transport,
                                                                       std::uint64_t generation,
                                                                       std::optional<ConnectedPath> path);
    // One probe's duration, absent when it failed. A proxy refusing the credentials is thrown.
    static QCoro::Task<TransportQuality::Sample> probe(Self self, QString url, int expectedStatus, int port,
                                                       QString password);
    static QCoro::Task<void> stop(Self self, QString id);
    static QCoro::Task<std::optional<nlohmann::ordered_json>> connectedPath(Self self, bool before);
    static QCoro::Task<void> cancelRun(Self self);

    MethodChannel channel() const;
    bool isCurrent(std::uint64_t generation) const { return m_generation == generation; }

    Parse m_parse;
    BinaryMessenger& m_messenger;
    Reach m_reach;
    QStringList m_supportedTransports;
    Clock& m_clock;
    Scheduler& m_scheduler;
    std::optional<Stream<Unit>> m_networkChanges;
    std::uint64_t m_generation = 0;
    std::optional<QString> m_sessionId;
    std::shared_ptr<HttpClient> m_probeClient;
};

}  // namespace quil
