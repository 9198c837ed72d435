/*
 * Downloads an imported subscription link and turns the reply into a snapshot, following a few
 * redirects on the way. `fetch` hands copies of the members to the static `run`, which asks one
 * `SubscriptionExchange` for each address in turn and parses the first 200 reply. There are two
 * ways to fail, each with its own sentence: the loop stops on a reply it can't use, or an
 * exception is caught.
 */
#include "app/quil/data/http_external_subscription_source.h"

#include "app/core/logging/logger.h"
#include "app/quil/domain/subscription_exception.h"

#include <QUrl>

namespace quil {

namespace {

const QString kTooLarge = QStringLiteral("Ответ внешней подписки слишком большой.");
const QString kNotUpdated = QStringLiteral("Не удалось обновить внешнюю подписку. Сохранённые серверы доступны.");
const QString kConnectionFailed =
    QStringLiteral("Не удалось загрузить внешнюю подписку. Проверьте ссылку и соединение.");
// Counts the first request too, so at most three redirects are followed.
constexpr int kMostRequests = 4;

const Logger& logger() {
    static const Logger& instance =
        Logger::get(QStringLiteral("HttpExternalSubscriptionSource"), LoggerGroup::application);
    return instance;
}

// A missing port counts as 443: "host" and "host:443" match, "host:8443" does not.
bool sameHostAndPort(const QUrl& a, const QUrl& b) {
    return a.host() == b.host() && a.port(443) == b.port(443);
}

}  // namespace

HttpExternalSubscriptionSource::HttpExternalSubscriptionSource(HttpClientFactory clients, Scheduler* scheduler)
    : m_clients(std::move(clients)), m_scheduler(scheduler != nullptr ? scheduler : &SystemClock::instance()) {}

QCoro::Task<ExternalSubscriptionSnapshot> HttpExternalSubscriptionSource::fetch(QString url,
                                                                                CancellationToken cancelled) {
    // `run` works on its own copies, so this object may go while the download is suspended. The
    // scheduler is only pointed to and must outlive the call.
    return run(m_clients, m_scheduler, std::move(url), std::move(cancelled));
}

QCoro::Task<ExternalSubscriptionSnapshot> HttpExternalSubscriptionSource::run(HttpClientFactory clients,
                                                                              Scheduler* scheduler, QString urlText,
                                                                              CancellationToken cancelled) {
    const QString url = externalSubscriptionUrl(urlText);
    const QUrl origin(url);
    const HttpHeaders headers{{"Accept", "text/plain"}, {"User-Agent", "QuilVPN/0.1"}};
    // Every body is read, whatever the status, so the cap guards redirects and errors too.
    const auto bodyUse = [](int) { return SubscriptionBody::keep; };

    SubscriptionExchange exchange(clients, *scheduler, cancelled);
    QString current = url;
    ErrorPtr failure;
    try {
        for (int request = 1; request <= kMostRequests; ++request) {
            const HttpResponse response = co_await exchange.get(current, headers, bodyUse);
            if (response.statusCode == 200) {
                // Parsed under the address first asked for, not the one a redirect led to.
                co_return parseExternalSubscription(url, SubscriptionExchange::bodyText(response));
            }
            if (!response.isRedirect()) {
                break;
            }
            const auto location = SubscriptionExchange::redirectTarget(response, current);
            if (!location || request == kMostRequests) {
                break;
            }
            const QString next = externalSubscriptionUrl(*location);
            // Compared with the first address rather than the current one, so a chain of redirects
            // can't drift to another host step by step.
            if (!sameHostAndPort(QUrl(next), origin)) {
                break;
            }
            current = next;
        }
    } catch (const SubscriptionException&) {
        throw;
    } catch (...) {
        failure = ErrorPtr::current();
    }
    // No exception means the loop broke off: a status other than 200, a missing or foreign
    // redirect target, or a fourth redirect.
    if (!failure) {
        throw SubscriptionException(kNotUpdated);
    }
    logger().warning(QStringLiteral("external subscription fetch failed: ") + failure->toString());
    throw SubscriptionException(SubscriptionExchange::failureSentence(failure, kTooLarge, kConnectionFailed));
}

}  // namespace quil
