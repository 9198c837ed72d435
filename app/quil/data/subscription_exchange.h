#pragma once

#include "app/core/async/cancellation.h"
#include "app/core/error/app_error.h"
#include "app/core/http/exchange_client.h"
#include "app/core/http/http_client.h"
#include "app/core/http/http_client_factory.h"
#include "app/core/time/clock.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace quil {

// What a fetch does with a response's body, decided by its status.
enum class SubscriptionBody {
    keep,     // buffered under the body cap
    discard,  // read to its end and dropped
    skip,     // not read at all: the exchange ends at the head
};

// The HTTP side of one subscription fetch: a client of its own under the whole-fetch limit and
// the caller's cancel signal (an ExchangeClient), plus the fetch's step limits and body cap.
// Lives in the fetch's coroutine frame, on the app's event loop.
class SubscriptionExchange {
public:
    static constexpr std::size_t kMostBodyBytes = 6'291'456;

    SubscriptionExchange(const HttpClientFactory& clients, Scheduler& scheduler, const CancellationToken& cancelled);

    // One GET, never following redirects, under the fetch's step limits. A kept body over the
    // cap throws HttpException(bodyTooLarge) as soon as it passes it.
    QCoro::Task<HttpResponse> get(QString url, HttpHeaders headers,
                                  std::function<SubscriptionBody(int status)> bodyUse);

    // The redirect's location resolved against `currentUrl`, or nullopt without one. Throws
    // HttpException(protocol) for several Location headers: which one counts is ambiguous.
    static std::optional<QString> redirectTarget(const HttpResponse& response, const QString& currentUrl);
    // The body as strict UTF-8; throws FormatException otherwise.
    static QString bodyText(const HttpResponse& response);

    // What a fetch that failed outside the subscription rules tells the user: `tooLarge` for a
    // body over the cap, `connection` for everything else (network, time-out, close, protocol).
    static QString failureSentence(const ErrorPtr& failure, const QString& tooLarge, const QString& connection);

    // Clients for peers other than the service: the system's trust store alone, no proxy.
    static HttpClientFactory defaultClients();

private:
    ExchangeClient m_client;
};

}  // namespace quil
