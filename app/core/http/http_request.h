#pragma once

#include "app/core/async/cancellation.h"
#include "app/core/time/clock.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace quil {

// One header line, bytes as written on the wire.
struct HttpHeader {
    QByteArray name;
    QByteArray value;
    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// The user name and password a proxy asks for, sent with Basic authentication on the CONNECT
// request only. Never logged.
struct ProxyCredentials {
    QString username;
    QString password;
    friend bool operator==(const ProxyCredentials&, const ProxyCredentials&) = default;
};

// Where one attempt connects: straight to the origin, or through an HTTP proxy. Proxies are always
// asked for a CONNECT tunnel, so the proxy never sees the request itself, plain HTTP included.
struct ProxyChoice {
    QString host;  // empty for a direct connection
    int port = 0;
    std::optional<ProxyCredentials> credentials;

    static ProxyChoice direct() { return {}; }
    static ProxyChoice http(QString host, int port, std::optional<ProxyCredentials> credentials = std::nullopt) {
        return {std::move(host), port, std::move(credentials)};
    }
    bool isDirect() const { return host.isEmpty(); }
    friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
};

// Bounds of one exchange, each measured by the client's scheduler, so tests drive them with a
// fake clock and a slow machine's real time never fails an exchange the test did not time out.
struct HttpLimits {
    Duration connect{std::chrono::seconds(15)};  // until the connection, proxy tunnel and TLS included, is ready
    std::optional<Duration> head;                // from the start until the final response head
    std::optional<Duration> idle;                // the longest pause between two body chunks
    std::optional<Duration> total;               // the whole exchange
    std::optional<std::size_t> maxBodyBytes;     // more than this fails at once
};

struct HttpRequest {
    QByteArray method = "GET";
    QString url;
    HttpHeaders headers;  // sent as given; a "User-Agent" here replaces the client's default
    QByteArray body;
    // Tried in order; the next choice is taken only when a proxy cannot be reached at all.
    // Empty means a direct connection. The environment's proxy settings are never used.
    std::vector<ProxyChoice> proxies;
    std::optional<HttpLimits> limits;  // the client's limits when absent
    CancellationToken cancel;
};

}  // namespace quil
