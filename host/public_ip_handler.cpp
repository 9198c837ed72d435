/*
 * Answers calls from the app on one channel: it fetches the public address from an echo service,
 * breaks off such a fetch, and turns the tray's menu map into marks on its entries. Each lookup
 * keeps its client in a map under its id while it waits, which is how a later cancel call reaches
 * it. The menu side keeps its last map, works out the marks from it and the clock, and runs itself
 * again by a timer when the next address entry expires.
 */
#include "host/public_ip_handler.h"

#include "app/core/http/http_client.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "app/utils/text_codec.h"

namespace quil::host {
namespace {

using Json = nlohmann::ordered_json;

PlatformException badArguments(const char* message) {
    return PlatformException(QStringLiteral("BAD_ARGUMENTS"), QString::fromLatin1(message));
}

}  // namespace

PublicIpHandler::PublicIpHandler(ReachFunction reach, Clock& clock, Scheduler& scheduler, MarksFunction marks)
    : m_reach(std::move(reach)), m_clock(clock), m_scheduler(scheduler), m_marks(std::move(marks)) {}

QCoro::Task<Json> PublicIpHandler::handle(MethodCall call) {
    if (call.method == QStringLiteral("direct")) {
        const Json& arguments = call.arguments;
        if (!arguments.is_object() || !arguments.contains("id") || !arguments["id"].is_string()) {
            throw badArguments("direct needs a text id");
        }
        const QString id = QString::fromStdString(arguments["id"].get<std::string>());
        co_return co_await lookUp(id);
    }
    if (call.method == QStringLiteral("cancel")) {
        if (!call.arguments.is_string()) {
            throw badArguments("cancel needs a text id");
        }
        const auto found = m_lookups.find(QString::fromStdString(call.arguments.get<std::string>()));
        if (found != m_lookups.end()) {
            // The client is copied out because erasing ends the iterator. The entry goes before
            // the close, so a lookup that resumes from it finds nothing of its own left to remove.
            const auto client = found->second;
            m_lookups.erase(found);
            client->close();
        }
        co_return Json();
    }
    if (call.method == QStringLiteral("menu")) {
        if (!call.arguments.is_object()) {
            throw badArguments("menu needs a map");
        }
        takeMenu(call.arguments);
        co_return Json();
    }
    throw MissingHandlerException(call.method);
}

void PublicIpHandler::takeMenu(Json menu) {
    m_menu = std::move(menu);
    markMenu();
}

void PublicIpHandler::markMenu() {
    // The timer set for an earlier map or moment must not fire beside the one chosen below.
    m_expiry.cancel();
    const qint64 now =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now().time_since_epoch()).count();
    std::map<int, TrayItemMarks::Mark> marks;
    std::optional<qint64> nextExpiry;
    for (const auto& [key, entry] : m_menu.items()) {
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_integer()) {
            continue;
        }
        const int id = entry["id"].get<int>();
        const QString name = QString::fromStdString(key);
        if (name == QStringLiteral("status") || name == QStringLiteral("current")) {
            const auto emphasized = entry.find("emphasized");
            marks[id].bold = emphasized != entry.end() && emphasized->is_boolean() && emphasized->get<bool>();
        } else if (name.startsWith(QStringLiteral("ip:"))) {
            const auto expires = entry.find("expires");
            if (expires == entry.end() || !expires->is_number_integer()) {
                continue;
            }
            const qint64 at = expires->get<qint64>();
            // An entry greys at its exact expiry. With now at 1000 and expiries of 900, 1500 and
            // 4000, the first is greyed and the timer waits 500 ms for the second; that run then
            // finds 4000 as the next.
            marks[id].greyed = at <= now;
            if (at > now && (!nextExpiry || at < *nextExpiry)) {
                nextExpiry = at;
            }
        }
    }
    if (nextExpiry) {
        m_expiry = m_scheduler.singleShot(std::chrono::milliseconds(*nextExpiry - now), [this]() { markMenu(); });
    }
    if (TrayItemMarks* tray = m_marks ? m_marks() : nullptr) {
        tray->setMarks(std::move(marks));
    }
}

QCoro::Task<Json> PublicIpHandler::lookUp(QString id) {
    const NativePublicIpSource::Reach reach = m_reach();
    auto client = std::shared_ptr<HttpClient>(
        reach.clients.make(HttpClientOptions{.clock = &m_clock, .scheduler = &m_scheduler}));
    if (const auto earlier = m_lookups.find(id); earlier != m_lookups.end()) {
        // The app never reuses an id; a repeat replaces the lookup it named.
        earlier->second->close();
    }
    m_lookups[id] = client;
    // Starts as JSON null and stays so when the fetch throws or the body does not decode.
    Json answer;
    try {
        HttpRequest request{.url = reach.endpoint, .limits = HttpLimits{.connect = kConnectLimit, .total = kTotalLimit}};
        const QByteArray body = co_await NativePublicIpSource::fetchEcho(client, std::move(request));
        if (const auto text = decodeUtf8Strict(body)) {
            answer = text->trimmed().toStdString();
        }
    } catch (...) {
        // Any failure, a cancel included, answers null.
    }
    // The entry under this id may already belong to a repeat that replaced this lookup. Comparing
    // clients keeps the older lookup from erasing the newer one's entry, which would put it out of
    // reach of a cancel.
    if (const auto mine = m_lookups.find(id); mine != m_lookups.end() && mine->second == client) {
        m_lookups.erase(mine);
    }
    client->close();
    co_return answer;
}

}  // namespace quil::host
