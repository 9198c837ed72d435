/*
 * Downloads the service's own subscription for one address and parses it into a snapshot. `run`
 * first decides whether the address is the app-API profile; that one flag sets whether a token is
 * required, which capabilities are announced, whether `format=raw` is added and whether redirects
 * may be followed. One `SubscriptionExchange` serves the whole loop of up to four requests.
 * Recognised refusals throw their own sentence at once, while other unusable replies end the loop
 * and are reported as a server failure.
 */
#include "app/quil/data/http_subscription_source.h"

#include "app/core/logging/logger.h"
#include "app/quil/domain/subscription_exception.h"

#include <QRegularExpression>
#include <QUrl>

namespace quil {

namespace {

const QString kAccessRefused = QStringLiteral("Не удалось подтвердить доступ приложения. Сохранённые режимы доступны.");
const QString kUnavailable =
    QStringLiteral("Подписка недоступна. Сообщите о проблеме — может потребоваться обновление приложения.");
const QString kTooLarge = QStringLiteral("Ответ подписки слишком большой.");
const QString kServerFailed = QStringLiteral("Сервер не смог обновить подписку. Попробуйте позже.");
const QString kConnectionFailed = QStringLiteral("Не удалось загрузить подписку. Проверьте соединение и повторите.");
constexpr int kMostRequests = 4;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("HttpSubscriptionSource"), LoggerGroup::application);
    return instance;
}

// Token and address must belong together: the app API needs a token of exactly 64 characters, and
// any other address must come without one. A token paired with a subscription link is thus refused
// before a request goes out.
bool tokenFits(const std::optional<QString>& token, bool appApi) {
    if (!appApi) {
        return !token.has_value();
    }
    // `\z` matches only at the very end. `$` would also match before a final newline and let 64
    // good characters plus "\n" into the header.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{64}\\z"));
    return token.has_value() && pattern.match(*token).hasMatch();
}

HttpHeaders requestHeaders(const std::optional<QString>& token, bool appApi) {
    QStringList capabilities{QStringLiteral("quil-mode-description-v1")};
    if (appApi) {
        capabilities << QStringLiteral("quil-external-catalog-v2") << QStringLiteral("quil-picker-presentation-v1");
    }
    capabilities << QStringLiteral("quil-ss2022-mode-id-v1") << QStringLiteral("quil-velmor-transports-v1");
    HttpHeaders headers{{"Accept", "text/plain"}, {"User-Agent", "QuilVPN/0.1 (Nimbrel-compatible)"}};
    if (appApi) {
        // Dereferenced without a check, so `tokenFits` must have passed for the same pair first.
        headers.push_back({"Authorization", "Bearer " + token->toUtf8()});
    }
    headers.push_back({"X-Quil-Capabilities", capabilities.join(QLatin1Char(',')).toUtf8()});
    return headers;
}

// `address` with the given path (or its own) and the query format=raw.
QString rawFormatUrl(const QString& address, std::optional<QString> path = std::nullopt) {
    QUrl url(address);
    if (path) {
        // The path arrives percent-encoded. Tolerant mode keeps its escapes, where the default
        // mode would turn "%20" into "%2520".
        url.setPath(*path, QUrl::TolerantMode);
    }
    url.setQuery(QStringLiteral("format=raw"));
    return url.toString(QUrl::FullyEncoded);
}

}  // namespace

HttpSubscriptionSource::HttpSubscriptionSource(std::optional<QString> token, HttpClientFactory clients,
                                               Scheduler* scheduler)
    : m_token(std::move(token)),
      m_clients(std::move(clients)),
      m_scheduler(scheduler != nullptr ? scheduler : &SystemClock::instance()) {}

QCoro::Task<SubscriptionSnapshot> HttpSubscriptionSource::fetch(QString address, CancellationToken cancelled) {
    return run(m_token, m_clients, m_scheduler, std::move(address), std::move(cancelled));
}

QCoro::Task<SubscriptionSnapshot> HttpSubscriptionSource::run(std::optional<QString> token, HttpClientFactory clients,
                                                              Scheduler* scheduler, QString addressText,
                                                              CancellationToken cancelled) {
    const QString address = configurationUrl(addressText);
    const bool appApi = address == appApiProfileUrl();
    if (!tokenFits(token, appApi)) {
        throw SubscriptionException(kAccessRefused);
    }
    const HttpHeaders headers = requestHeaders(token, appApi);
    // Only a 200 body is parsed later. The bare response lets `isRedirect` judge the status here
    // just as it does in the loop.
    const auto bodyUse = [appApi](int status) {
        if (status == 200) {
            return SubscriptionBody::keep;
        }
        return HttpResponse{.statusCode = status}.isRedirect() ? SubscriptionBody::discard : SubscriptionBody::skip;
    };

    SubscriptionExchange exchange(clients, *scheduler, cancelled);
    QString url = appApi ? address : rawFormatUrl(address);
    ErrorPtr failure;
    try {
        for (int request = 0; request < kMostRequests; ++request) {
            const HttpResponse response = co_await exchange.get(url, headers, bodyUse);
            const int status = response.statusCode;
            if (!response.isRedirect()) {
                if (status == 404 || status == 410) {
                    throw SubscriptionException(kUnavailable);
                }
                // Only the app-API request carries a token that can be refused. For a link, 401
                // and 403 fall through to the general server failure.
                if (appApi && (status == 401 || status == 403)) {
                    throw SubscriptionException(kAccessRefused);
                }
                if (status == 200) {
                    co_return parseSubscription(address, SubscriptionExchange::bodyText(response));
                }
                break;
            }
            // The same headers go with each request, so following a redirect here would send the
            // bearer token on to the new address.
            if (appApi) {
                break;
            }
            const auto location = SubscriptionExchange::redirectTarget(response, url);
            // The target must come down to the same subscription. Even then only its path is taken
            // over: the host stays that of `address` and the query is set anew.
            if (!location || subscriptionUrl(*location) != address) {
                break;
            }
            url = rawFormatUrl(address, QUrl(*location).path(QUrl::FullyEncoded));
        }
    } catch (const SubscriptionException&) {
        throw;
    } catch (...) {
        failure = ErrorPtr::current();
    }
    // Reached by a `break`, and also when the fourth reply is still a redirect and the loop runs
    // out.
    if (!failure) {
        throw SubscriptionException(kServerFailed);
    }
    logger().warning(QStringLiteral("subscription fetch failed: ") + failure->toString());
    throw SubscriptionException(SubscriptionExchange::failureSentence(failure, kTooLarge, kConnectionFailed));
}

}  // namespace quil
