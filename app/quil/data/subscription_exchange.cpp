/*
 * Runs a single streaming GET and lets a callback choose, from the response's status, whether the
 * body is buffered, drained or left unread. The body gathers in a state object shared by the
 * coroutine and the sink it hands to the client, and moves into the response once the stream ends.
 * Skipping works by throwing out of the sink, so a stored head is what tells that planned stop
 * from a real cancellation. The static helpers then work on the outcome, a response or a failure.
 */
#include "app/quil/data/subscription_exchange.h"

#include "app/core/http/http_error.h"
#include "app/utils/text_codec.h"

#include <QUrl>

namespace quil {

namespace {

using namespace std::chrono_literals;

constexpr auto kWholeFetch = 45s;

// The client's own connect limit is 12 s; opening the request and receiving its head are 15 s
// each, which the client measures together from the start of the request.
HttpLimits stepLimits() {
    return HttpLimits{.connect = 12s, .head = 30s, .idle = 15s};
}

struct BodyState {
    QByteArray body;
    std::size_t bytes = 0;
    std::optional<HttpResponse> skippedHead;
};

}  // namespace

SubscriptionExchange::SubscriptionExchange(const HttpClientFactory& clients, Scheduler& scheduler,
                                           const CancellationToken& cancelled)
    : m_client(clients(), scheduler, kWholeFetch, cancelled) {}

QCoro::Task<HttpResponse> SubscriptionExchange::get(QString url, HttpHeaders headers,
                                                    std::function<SubscriptionBody(int status)> bodyUse) {
    HttpRequest request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.limits = stepLimits();
    auto state = std::make_shared<BodyState>();
    // Holding the state by shared pointer keeps it valid for as long as the client holds the sink.
    HttpBodySink sink = [state, bodyUse](const HttpResponse& head, QByteArrayView chunk) {
        // The callback is asked again for each chunk, so it must give the same answer for the same
        // status.
        switch (bodyUse(head.statusCode)) {
        case SubscriptionBody::skip:
            // Stored before the throw, because the handler below looks at nothing else.
            state->skippedHead = head;
            throw CancelledException(QStringLiteral("body not needed"));
        case SubscriptionBody::discard:
            return;
        case SubscriptionBody::keep:
            // Counted before appending, so the buffer never passes the cap: 6,291,456 bytes are
            // accepted, one more throws.
            state->bytes += static_cast<std::size_t>(chunk.size());
            if (state->bytes > kMostBodyBytes) {
                throw HttpException(HttpFailure::bodyTooLarge, QStringLiteral("subscription body too large"));
            }
            state->body.append(chunk);
        }
    };
    HttpResponse response;
    try {
        response = co_await m_client->stream(std::move(request), std::move(sink));
    } catch (const CancelledException&) {
        // No stored head means the cancellation came from elsewhere; swallowing it would return an
        // empty response as a success.
        if (!state->skippedHead) {
            throw;
        }
    }
    if (state->skippedHead) {
        co_return *state->skippedHead;
    }
    response.body = std::move(state->body);
    co_return response;
}

std::optional<QString> SubscriptionExchange::redirectTarget(const HttpResponse& response,
                                                           const QString& currentUrl) {
    const auto locations = response.headerValues("Location");
    if (locations.size() > 1) {
        throw HttpException(HttpFailure::protocol, QStringLiteral("redirect with several locations"));
    }
    if (locations.empty()) {
        return std::nullopt;
    }
    return QUrl(currentUrl).resolved(QUrl::fromEncoded(locations.front())).toString(QUrl::FullyEncoded);
}

QString SubscriptionExchange::bodyText(const HttpResponse& response) {
    auto text = decodeUtf8Strict(response.body);
    if (!text) {
        throw FormatException(QStringLiteral("subscription body is not UTF-8"));
    }
    return *text;
}

QString SubscriptionExchange::failureSentence(const ErrorPtr& failure, const QString& tooLarge,
                                              const QString& connection) {
    const auto* http = failure.as<HttpException>();
    return http != nullptr && http->failure() == HttpFailure::bodyTooLarge ? tooLarge : connection;
}

HttpClientFactory SubscriptionExchange::defaultClients() {
    return HttpClientFactory();
}

}  // namespace quil
