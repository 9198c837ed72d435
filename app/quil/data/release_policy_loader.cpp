/*
 * Downloads one JSON document over a fresh client and refuses it unless link, status, size,
 * encoding and shape pass, in that order. The body is gathered chunk by chunk and parsed after the
 * last one, so the caller gets a whole object or an exception.
 */
#include "app/quil/data/release_policy_loader.h"

#include "app/core/error/app_error.h"
#include "app/core/http/exchange_client.h"
#include "app/core/http/http_error.h"
#include "app/quil/data/apple_release_policy.h"
#include "app/quil/data/http_access_backend.h"
#include "app/utils/bounded_json.h"
#include "app/utils/text_codec.h"

namespace quil {

using Json = nlohmann::ordered_json;

ReleasePolicyLoader::ReleasePolicyLoader(HttpClientFactory clients, Scheduler& scheduler)
    : m_clients(std::move(clients)), m_scheduler(&scheduler) {}

QString ReleasePolicyLoader::endpoint() {
    // The access API's origin and base: the one place the app learns where the service lives.
    return HttpAccessBackend::defaultBase() + QStringLiteral("releases/") +
           QLatin1String(AppleReleasePolicy::kPlatform);
}

QCoro::Task<Json> ReleasePolicyLoader::operator()(QString link) const {
    // Passes copies of the factory and the scheduler pointer to a static coroutine, so a fetch in
    // flight does not depend on this loader still existing.
    return fetch(m_clients, m_scheduler, std::move(link));
}

QCoro::Task<Json> ReleasePolicyLoader::fetch(HttpClientFactory clients, Scheduler* scheduler, QString link) {
    if (link != endpoint()) {
        throw FormatException(QStringLiteral("Invalid Apple release endpoint"));
    }
    HttpRequest request;
    request.url = link;
    // Asks for an unencoded body, so that the size limit counts the document's own bytes.
    request.headers = {{"accept-encoding", "identity"}, {"cache-control", "no-cache"}};
    request.limits = HttpLimits{.connect = kConnectLimit};

    const ExchangeClient client(clients(), *scheduler, kExchangeLimit, {});
    const auto response = co_await client->open(std::move(request));
    if (response->head().statusCode != 200) {
        throw HttpException(HttpFailure::badStatus, QStringLiteral("iOS publication unavailable"),
                            response->head().statusCode);
    }
    QByteArray body;
    while (const auto chunk = co_await response->next()) {
        // Tested before appending, so `body` stays within the limit: 32000 bytes held plus a chunk
        // of 1000 makes 33000, which exceeds 32768 and throws.
        if (static_cast<std::size_t>(body.size() + chunk->size()) > kMostDocumentBytes) {
            throw HttpException(HttpFailure::bodyTooLarge, QStringLiteral("iOS publication too large"));
        }
        body.append(*chunk);
    }
    // Serves as a check alone; the parser below reads the original bytes.
    if (!decodeUtf8Strict(body)) {
        throw FormatException(QStringLiteral("Invalid iOS publication"));
    }
    auto document = parseBoundedJson(std::string_view(body.constData(), static_cast<std::size_t>(body.size())),
                                     kMostServiceJsonDepth);
    if (!document || !document->is_object()) {
        throw FormatException(QStringLiteral("Invalid iOS publication"));
    }
    co_return std::move(*document);
}

}  // namespace quil
