#pragma once

#include "app/core/error/app_error.h"

#include <optional>

namespace quil {

// Why an exchange failed at the HTTP level rather than in the network, the TLS handshake or a
// time-out (those keep their own kinds: SocketException, HandshakeException, TimeoutException).
enum class HttpFailure {
    protocol,      // the peer broke HTTP or the URL could not be used
    closed,        // the client was closed by force while the request was in flight
    bodyTooLarge,  // more body bytes arrived than the request's cap allows
    badStatus,     // a complete response whose status the caller refuses
    proxyRefused,  // the proxy answered the CONNECT request with another status than 2xx
};

class HttpException : public AppError {
public:
    HttpException(HttpFailure failure, QString message, std::optional<int> statusCode = std::nullopt,
                  std::source_location where = std::source_location::current());
    std::string_view kindName() const override { return "HttpException"; }

    HttpFailure failure() const { return m_failure; }
    // The response's status for `badStatus`, the proxy's for `proxyRefused`; absent otherwise.
    std::optional<int> statusCode() const { return m_statusCode; }

private:
    HttpFailure m_failure;
    std::optional<int> m_statusCode;
};

}  // namespace quil
