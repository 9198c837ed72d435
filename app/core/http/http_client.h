#pragma once

#include "app/core/http/http_request.h"
#include "app/core/http/http_response.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

#include <functional>
#include <memory>

namespace quil {

struct HttpClientOptions {
    QByteArray userAgent;  // sent unless a request names its own
    HttpLimits limits;     // for requests that bring none
    // "host:port:address" entries that bypass name resolution (curl's resolve list); tests map
    // the service's names to loopback with them.
    QStringList resolve;
    // "host:port:connect-host:connect-port" entries that send a name and port elsewhere (curl's
    // connect-to list); tests put an origin that must look like port 443 on a loopback port.
    QStringList connectTo;
    // A PEM certificate trusted in addition to the system's store (a test origin's CA).
    QByteArray extraCaPem;
    // Drive the client's own limits; the system clock when absent.
    Clock* clock = nullptr;
    Scheduler* scheduler = nullptr;
};

// Receives a streamed body chunk by chunk, with the response head it belongs to. Throwing an
// AppError from the sink ends the request with that error.
using HttpBodySink = std::function<void(const HttpResponse& head, QByteArrayView chunk)>;

class HttpStreamedResponse;

// The app's one HTTP client: libcurl's multi interface driven by the Qt event loop. Redirects are
// never followed; each request names its proxy route and limits. Errors keep the app's kinds:
// SocketException (with the OS error number; HostLookupException for a name that does not
// resolve), TimeoutException, HandshakeException, CancelledException and HttpException (a proxy
// that refuses the tunnel is `proxyRefused` with its status). Lives on the app's event loop;
// requests in flight keep its machinery alive, and destroying the client closes it by force.
class HttpClient {
public:
    class Engine;

    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The whole response, its body buffered under the request's cap.
    QCoro::Task<HttpResponse> send(HttpRequest request);
    // The response head and status; the body goes to `sink` as it arrives.
    QCoro::Task<HttpResponse> stream(HttpRequest request, HttpBodySink sink);
    // Completes as soon as the final response head has arrived; the body is then read on demand
    // from the returned exchange, or left unread by ending it (its last owner going ends it too).
    QCoro::Task<std::shared_ptr<HttpStreamedResponse>> open(HttpRequest request);

    // Fails every request in flight with HttpException(closed) and refuses new ones.
    void close();
    bool isClosed() const;
    std::size_t requestsInFlight() const;

private:
    std::shared_ptr<Engine> m_engine;
};

// One exchange opened by `HttpClient::open`: its head, and its body chunk by chunk. The request's
// limits, cap and cancel signal go on applying while the body is read. When the reader falls
// behind, the transfer pauses rather than buffering without end. Ending the exchange (or
// destroying it) before the body is complete ends the transfer unread.
class HttpStreamedResponse {
public:
    struct Channel;

    explicit HttpStreamedResponse(std::shared_ptr<Channel> channel);
    ~HttpStreamedResponse();
    HttpStreamedResponse(const HttpStreamedResponse&) = delete;
    HttpStreamedResponse& operator=(const HttpStreamedResponse&) = delete;

    // Status, headers and URL; the body is empty.
    const HttpResponse& head() const;
    // The next chunk of the body, or nullopt once it is complete; throws what ended the exchange.
    QCoro::Task<std::optional<QByteArray>> next();
    // Ends the exchange now; later reads fail with CancelledException.
    void end();
    // Bytes received and not yet read.
    std::size_t bufferedBytes() const;

private:
    std::shared_ptr<Channel> m_channel;
};

}  // namespace quil
