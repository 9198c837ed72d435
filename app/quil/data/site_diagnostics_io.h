#pragma once

#include "app/core/async/cancellation.h"
#include "app/core/async/stream.h"
#include "app/core/time/clock.h"
#include "app/quil/domain/site_diagnostics.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

// The site check's own network work: the platform resolver, plain non-blocking sockets watched
// by the event loop, OpenSSL on the connected socket and one HEAD request whose header block is
// read and nothing more. Nothing here follows a redirect, reads a body or reaches an address
// the restriction refuses.

using SSL = struct ssl_st;

namespace quil {

// One resolved address and the port it is reached on: 443, except on a test route.
struct SiteDiagnosticAddress {
    QByteArray bytes;  // 4 (IPv4) or 16 (IPv6) bytes in network order
    quint16 port = 443;

    bool isIpv6() const { return bytes.size() == 16; }
    friend bool operator==(const SiteDiagnosticAddress&, const SiteDiagnosticAddress&) = default;
};

// For tests only: a fixed resolver answer for one host name, in which the route's own loopback
// addresses (with the ports of local servers standing for 443) are let through and every other
// address is judged as usual; and a CA trusted beside the system's roots. The app never builds
// one (createSiteBackend doesn't), and no setting, variable or file can.
struct SiteDiagnosticTestRoute {
    QString host;
    std::vector<SiteDiagnosticAddress> answer;
    QByteArray extraCaPem;
};

// None when `address` (raw bytes) may be probed, else the kind that refuses it:
// "proxy_address_unverifiable" for 198.18.0.0/15 (fake-IP answers of proxies),
// "unsupported_address" for local, private, reserved and non-global ranges and for any length
// other than 4 or 16 bytes. IPv4-mapped IPv6 addresses are judged as the IPv4 address.
std::optional<SiteDiagnosticErrorKind> siteDiagnosticAddressRestriction(QByteArrayView address);

// The kind a socket error with `errorNumber` stands for: network down or unreachable, connection
// refused and host unreachable are recognised in the BSD, Linux and Windows numberings alike;
// any other number, or none, gives `fallback`.
SiteDiagnosticErrorKind socketFailure(std::optional<long> errorNumber,
                                      SiteDiagnosticErrorKind fallback);

// The connection attempts for `addresses` (in the resolver's order): at most four, alternating
// between the first address's family and the other, each family in its own order.
std::vector<SiteDiagnosticAddress> siteDiagnosticCandidates(
    const std::vector<SiteDiagnosticAddress>& addresses);

// Reads the header block of the reply in `chunks` for a check of `host`: skips up to four
// interim replies, gives the final status code and, for a 3xx, the normalised host its Location
// names. Fails with SiteDiagnosticFailure "response_headers_too_large" past 16384 bytes in all,
// "invalid_http_response" for a bad status line, a 101 or a fifth interim reply,
// "connection_closed" when the stream ends first and "http_failed" on a stream error. Stops
// listening as soon as it has its answer.
QCoro::Task<SiteHttpObservation> readSiteDiagnosticHttpHeaders(Stream<QByteArray> chunks,
                                                               QString host);

// How many resolver lookups are still running on their threads (a lookup cannot be stopped; a
// cancelled one finishes on its own and its answer is dropped).
std::size_t siteDiagnosticLookupsRunning();

// The session of one check over real sockets. Every operation fails with "cancelled" once
// `cancel` was called, and one waiting when it is called ends at once with that failure.
class IoSiteDiagnosticSession final : public SiteDiagnosticSession,
                                      public std::enable_shared_from_this<IoSiteDiagnosticSession> {
public:
    static constexpr std::size_t kMaxAddresses = 64;
    static constexpr std::size_t kMaxCandidates = 4;
    static constexpr Duration kAttemptLimit{1250};
    // One read of the reply takes at most this many bytes.
    static constexpr int kReadSize = 16385;

    IoSiteDiagnosticSession(QString host, Scheduler& scheduler,
                            std::shared_ptr<const SiteDiagnosticTestRoute> route);
    ~IoSiteDiagnosticSession() override;
    IoSiteDiagnosticSession(const IoSiteDiagnosticSession&) = delete;
    IoSiteDiagnosticSession& operator=(const IoSiteDiagnosticSession&) = delete;

    QCoro::Task<qint64> resolve() override;
    QCoro::Task<void> connect() override;
    QCoro::Task<void> secure() override;
    QCoro::Task<SiteHttpObservation> requestRoot() override;
    void cancel() override;

    // The exact bytes of the request for the root of `host`.
    static QByteArray rootRequest(const QString& host);

private:
    enum class Direction { read, write };
    class Socket;
    struct Attempt;
    struct Exchange;

    QCoro::Task<std::vector<SiteDiagnosticAddress>> lookUp();
    std::shared_ptr<Attempt> startAttempt(const SiteDiagnosticAddress& address);
    // Until the TCP connection is ready in `direction`; fails with "cancelled" on a cancel.
    QCoro::Task<void> ready(Direction direction);
    // The chunks received on the TLS connection while it writes `request`.
    Stream<QByteArray> exchangeHeaders(QByteArray request);
    void throwIfCancelled() const;

    QString m_host;
    Scheduler& m_scheduler;
    std::shared_ptr<const SiteDiagnosticTestRoute> m_route;
    std::vector<SiteDiagnosticAddress> m_addresses;
    std::unique_ptr<Socket> m_tcp;
    std::unique_ptr<SSL, void (*)(SSL*)> m_tls;
    std::shared_ptr<Attempt> m_pending;
    bool m_cancelled = false;
    CancellationSource m_cancel;
};

// Opens socket sessions. Holds nothing but the scheduler of the connection attempts' limits and,
// in tests, the route.
class IoSiteDiagnosticTransport final : public SiteDiagnosticTransport {
public:
    explicit IoSiteDiagnosticTransport(Scheduler& scheduler);
    // The test seam: see SiteDiagnosticTestRoute.
    static std::shared_ptr<IoSiteDiagnosticTransport> withTestRoute(Scheduler& scheduler,
                                                                    SiteDiagnosticTestRoute route);

    std::shared_ptr<SiteDiagnosticSession> open(const QString& host) override;

private:
    Scheduler& m_scheduler;
    std::shared_ptr<const SiteDiagnosticTestRoute> m_route;
};

}  // namespace quil
