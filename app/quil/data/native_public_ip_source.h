#pragma once

#include "app/core/http/http_client_factory.h"
#include "app/core/platform/binary_messenger.h"
#include "app/core/platform/method_channel.h"
#include "app/core/time/clock.h"
#include "app/quil/domain/public_ip.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace quil {

class HttpClient;
struct HttpRequest;

// Reads the public addresses: the direct one from the host's native side, the tunnel's one by an
// HTTPS request to the IP echo through the core's local mixed proxy. `cancel` raises a counter
// and closes every client at once, so a lookup of an earlier route fails ("Route changed" or the
// closed connection's error) rather than answer, and no connection through the proxy outlives
// the route. Made through std::make_shared; used on the app's event loop only. The messenger,
// clock and scheduler must outlive it.
class NativePublicIpSource final : public PublicIpSource,
                                   public std::enable_shared_from_this<NativePublicIpSource> {
public:
    // The core's current mixed port, asked at the moment of each lookup.
    using ProxyPort = std::function<int()>;

    static constexpr auto kChannel = "local.tarsen.quilvpn/public-ip";
    static constexpr auto kNetworkChannel = "local.tarsen.quilvpn/public-ip-network";
    // Answers a GET for "/" with the caller's address as plain text.
    static constexpr auto kPublicEchoUrl = "https://api.ipify.org/";

    static constexpr Duration kDirectLimit = std::chrono::seconds(7);
    static constexpr Duration kConnectLimit = std::chrono::seconds(4);
    static constexpr Duration kTotalLimit = std::chrono::seconds(6);
    // No address text comes near this; anything longer is not an echo's answer.
    static constexpr qsizetype kMostBodyBytes = 64;

    // Where the echo is and how it is reached. The default is this run's outside hosts.
    struct Reach {
        HttpClientFactory clients;
        QString endpoint;

        static Reach outsideHosts();
    };

    NativePublicIpSource(ProxyPort proxyPort, BinaryMessenger& messenger, Reach reach = Reach::outsideHosts(),
                         Clock& clock = SystemClock::instance(), Scheduler& scheduler = SystemClock::instance());

    // The echo's body for `request` (a GET of the echo, with its route and limits): fails with
    // HttpException "IP unavailable" for any status but 200, "IP response too large" as soon as
    // more than 64 bytes arrived, or what the exchange fails with. The host's own lookup shares it.
    static QCoro::Task<QByteArray> fetchEcho(std::shared_ptr<HttpClient> client, HttpRequest request);

    QCoro::Task<QString> directly() override;
    QCoro::Task<QString> throughVpn() override;
    void cancel() override;
    Stream<Unit> networkChanges() override;

private:
    using Self = std::shared_ptr<NativePublicIpSource>;

    static QCoro::Task<QString> lookDirectly(Self self);
    static QCoro::Task<QString> lookThroughVpn(Self self);
    // Tells the host to drop a direct lookup; nothing depends on the answer.
    static QCoro::Task<void> sendCancel(Self self, QString id);

    MethodChannel channel() const;

    ProxyPort m_proxyPort;
    BinaryMessenger& m_messenger;
    Reach m_reach;
    Clock& m_clock;
    Scheduler& m_scheduler;
    std::set<std::shared_ptr<HttpClient>> m_liveClients;
    std::uint64_t m_counter = 0;
    std::optional<QString> m_currentDirect;
    std::optional<Stream<Unit>> m_networkChanges;
};

}  // namespace quil
