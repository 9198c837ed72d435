/*
 * Looks up the public address in two ways, both tied to a counter. Each lookup copies the counter
 * before it waits, and `cancel` raises it, so an answer that arrives afterwards is dropped. The
 * direct lookup asks the host under an id and tells it to drop that id at the end; the tunnel's
 * lookup sends an HTTP request through the local proxy with a client of its own. The lookups are
 * static coroutines that hold a shared pointer, which keeps the object alive while they wait.
 */
#include "app/quil/data/native_public_ip_source.h"

#include "app/core/async/spawn.h"
#include "app/core/error/app_error.h"
#include "app/core/http/http_client.h"
#include "app/core/http/http_error.h"
#include "app/core/platform/event_channel.h"
#include "app/quil/data/service_settings.h"
#include "app/utils/text_codec.h"

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

CancelledException routeChanged() {
    return CancelledException(QStringLiteral("Route changed"));
}

}  // namespace

NativePublicIpSource::Reach NativePublicIpSource::Reach::outsideHosts() {
    const ServiceSettings settings = ServiceSettings::current();
    return {settings.clients(), settings.outsideUrl(QString::fromLatin1(kPublicEchoUrl))};
}

NativePublicIpSource::NativePublicIpSource(ProxyPort proxyPort, BinaryMessenger& messenger, Reach reach,
                                           Clock& clock, Scheduler& scheduler)
    : m_proxyPort(std::move(proxyPort)),
      m_messenger(messenger),
      m_reach(std::move(reach)),
      m_clock(clock),
      m_scheduler(scheduler) {}

MethodChannel NativePublicIpSource::channel() const {
    return MethodChannel(QString::fromLatin1(kChannel), m_messenger, m_scheduler);
}

QCoro::Task<QByteArray> NativePublicIpSource::fetchEcho(std::shared_ptr<HttpClient> client, HttpRequest request) {
    // The method is set here whatever the caller gave, and the header is added to the caller's
    // own.
    request.method = "GET";
    request.headers.push_back({"accept", "text/plain"});
    const auto exchange = co_await client->open(std::move(request));
    const int status = exchange->head().statusCode;
    if (status != 200) {
        // The body of a refused answer is not read, so the exchange is ended before the throw.
        exchange->end();
        throw HttpException(HttpFailure::badStatus, QStringLiteral("IP unavailable"), status);
    }
    QByteArray body;
    while (const auto chunk = co_await exchange->next()) {
        body += *chunk;
        // Checked after each chunk, so reading stops early: 64 bytes pass, 65 fail.
        if (body.size() > kMostBodyBytes) {
            exchange->end();
            throw HttpException(HttpFailure::bodyTooLarge, QStringLiteral("IP response too large"));
        }
    }
    co_return body;
}

QCoro::Task<QString> NativePublicIpSource::directly() {
    return lookDirectly(shared_from_this());
}

QCoro::Task<QString> NativePublicIpSource::lookDirectly(Self self) {
    const std::uint64_t counter = self->m_counter;
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(self->m_clock.now().time_since_epoch()).count();
    // Joins the clock's microseconds and the counter, such as "1700000000000000-2", so that
    // lookups made under one counter value can be told apart.
    const QString id = QString::number(micros) + QLatin1Char('-') + QString::number(counter);
    self->m_currentDirect = id;
    QString address;
    ErrorPtr failure;
    try {
        const MethodChannel channel = self->channel();
        const QString method = QStringLiteral("direct");
        Json arguments = {{"id", id.toStdString()}};
        const Json answer = co_await channel.invoke(method, std::move(arguments), kDirectLimit);
        // A null answer is handled like a raised counter: the lookup counts as cancelled, not as
        // badly formed.
        if (self->m_counter != counter || answer.is_null()) {
            throw routeChanged();
        }
        if (!answer.is_string()) {
            throw FormatException(QStringLiteral("Invalid public IP"));
        }
        address = validatedPublicIp(QString::fromStdString(answer.get<std::string>()));
    } catch (...) {
        // Kept instead of thrown at once, so the clean-up below runs after success and failure
        // alike.
        failure = ErrorPtr::current();
    }
    // A later lookup may have put its own id here, and that one must stay for `cancel` to find.
    if (self->m_currentDirect == id) {
        self->m_currentDirect.reset();
    }
    // Sent after every lookup, so the host never keeps one the app no longer waits for.
    spawn(sendCancel(self, id));
    if (failure) {
        failure.rethrow();
    }
    co_return address;
}

QCoro::Task<QString> NativePublicIpSource::throughVpn() {
    return lookThroughVpn(shared_from_this());
}

QCoro::Task<QString> NativePublicIpSource::lookThroughVpn(Self self) {
    const std::uint64_t counter = self->m_counter;
    // Without a callback the port is 0, which the range check refuses.
    const int port = self->m_proxyPort ? self->m_proxyPort() : 0;
    if (port < 1 || port > 65535) {
        throw ArgumentError(QStringLiteral("Invalid proxy port"));
    }
    auto client = std::shared_ptr<HttpClient>(
        self->m_reach.clients.make(HttpClientOptions{.clock = &self->m_clock, .scheduler = &self->m_scheduler}));
    // From here on `cancel` can close the client in the middle of the request.
    self->m_liveClients.insert(client);
    QString address;
    ErrorPtr failure;
    try {
        HttpRequest request{.url = self->m_reach.endpoint,
                            .proxies = {ProxyChoice::http(QStringLiteral("127.0.0.1"), port)},
                            .limits = HttpLimits{.connect = kConnectLimit, .total = kTotalLimit}};
        const QByteArray body = co_await fetchEcho(client, std::move(request));
        const auto text = decodeUtf8Strict(body);
        if (!text) {
            throw FormatException(QStringLiteral("Invalid public IP"));
        }
        address = validatedPublicIp(*text);
        // Even a valid address is dropped when the route changed during the request.
        if (self->m_counter != counter) {
            throw routeChanged();
        }
    } catch (...) {
        failure = ErrorPtr::current();
    }
    // After a `cancel` the set no longer holds the client, and the erase does nothing.
    self->m_liveClients.erase(client);
    client->close();
    if (failure) {
        failure.rethrow();
    }
    co_return address;
}

void NativePublicIpSource::cancel() {
    // The counter goes up before the clients close, so a lookup resumed by the closing already
    // finds it changed. The set is emptied first as well, so that lookup's own erase cannot
    // disturb the loop.
    ++m_counter;
    for (const auto& client : std::exchange(m_liveClients, {})) {
        client->close();
    }
    if (const auto id = std::exchange(m_currentDirect, std::nullopt)) {
        spawn(sendCancel(shared_from_this(), *id));
    }
}

QCoro::Task<void> NativePublicIpSource::sendCancel(Self self, QString id) {
    const MethodChannel channel = self->channel();
    const QString method = QStringLiteral("cancel");
    Json argument = id.toStdString();
    try {
        co_await channel.invoke(method, std::move(argument), kDirectLimit);
    } catch (...) {
        // The host drops the lookup on its own terms; the app already stopped waiting.
    }
}

Stream<Unit> NativePublicIpSource::networkChanges() {
    // Built on first use and then handed to every caller; the event's content is dropped, since
    // only the fact of a change counts.
    if (!m_networkChanges) {
        m_networkChanges = EventChannel(QString::fromLatin1(kNetworkChannel), m_messenger)
                               .receiveBroadcastStream()
                               .map([](const Json&) { return unit; });
    }
    return *m_networkChanges;
}

}  // namespace quil
