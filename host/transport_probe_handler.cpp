/*
 * Answers method calls about a single probe session, which "start" creates and "valid" and "stop"
 * match by id. The session keeps its proxy, the path identity seen at the start and a lifetime
 * timer; a new start, a matching stop and the timer end it through the same private `stop`.
 * "connectedPath" works apart from the session: it reads the tunnel and the path monitor, and
 * keeps the last looked-up server address between calls.
 */
#include "host/transport_probe_handler.h"

#include "app/core/error/app_error.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/utils/ipv4_lookup.h"
#include "app/quil/data/service_settings.h"
#include "app/utils/bounded_json.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>

namespace quil::host {
namespace {

using Json = nlohmann::ordered_json;

// Nesting limit for the leaf's JSON text, applied together with the byte limit `kMostLeafBytes`.
constexpr int kMostLeafDepth = 16;

PlatformException badArguments(const char* message) {
    return PlatformException(QStringLiteral("BAD_ARGUMENTS"), QString::fromLatin1(message));
}

// A session id or password: 32 characters of URL-safe base64.
bool isToken(const Json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == TransportProbeHandler::kTokenLength &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '-' || c == '_';
           });
}

bool isIpv4(const QString& text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.toLatin1().constData(), &address) == 1;
}

}  // namespace

TransportProbeHandler::TransportProbeHandler(Setup setup) : m_setup(std::move(setup)) {
    if (!m_setup.extraCaPem) {
        m_setup.extraCaPem = [] { return ServiceSettings::current().caPem; };
    }
}

TransportProbeHandler::~TransportProbeHandler() = default;

QCoro::Task<Json> TransportProbeHandler::handle(MethodCall call) {
    if (call.method == QStringLiteral("start")) {
        start(call.arguments);
        co_return Json();
    }
    if (call.method == QStringLiteral("valid")) {
        co_return valid(call.arguments);
    }
    if (call.method == QStringLiteral("stop")) {
        // A stop with another id is ignored yet answered the same way, so a late stop for an
        // earlier session does not end its successor.
        if (m_session && call.arguments.is_string() && m_session->id.toStdString() == call.arguments.get<std::string>()) {
            stop();
        }
        co_return Json();
    }
    if (call.method == QStringLiteral("connectedPath")) {
        co_return co_await connectedPath();
    }
    throw MissingHandlerException(call.method);
}

// Checks the arguments first, then ends the earlier session, then compares the path and opens the
// proxy. A call refused for its arguments therefore leaves the running session alone, while
// PATH_CHANGED and PROBE_START are thrown when it is already gone.
void TransportProbeHandler::start(const Json& arguments) {
    if (!arguments.is_object() || !arguments.contains("id") || !isToken(arguments["id"]) ||
        !arguments.contains("password") || !isToken(arguments["password"])) {
        throw badArguments("start takes an id and a password of 32 characters");
    }
    const auto port = arguments.find("port");
    // The range is checked on 64 bits, before the value is narrowed to the proxy's 16-bit port.
    // Narrowed first, 70000 would turn into 4464 and pass.
    if (port == arguments.end() || !port->is_number_integer() || port->get<std::int64_t>() < kLowestPort ||
        port->get<std::int64_t>() > 65535) {
        throw badArguments("start takes a port from 1024 to 65535");
    }
    const auto leafText = arguments.find("leaf");
    // Stays empty when the leaf is absent, no string, too long, not parseable within the depth
    // limit or not recognised; all these cases share the one error below.
    std::optional<ProbeLeaf> leaf;
    if (leafText != arguments.end() && leafText->is_string() &&
        leafText->get_ref<const std::string&>().size() <= kMostLeafBytes) {
        if (const auto document = parseBoundedJson(leafText->get_ref<const std::string&>(), kMostLeafDepth)) {
            leaf = ProbeLeaf::fromJson(*document);
        }
    }
    if (!leaf) {
        throw badArguments("start takes a leaf of a known type with its server and port");
    }
    if (const auto route = m_setup.leafPortRoutes.find(leaf->port); route != m_setup.leafPortRoutes.end()) {
        leaf->port = route->second;
    }
    // An absent or null "connectedPath" leaves the token empty, which means a check not tied to a
    // particular path token.
    std::optional<QString> token;
    if (const auto given = arguments.find("connectedPath"); given != arguments.end() && !given->is_null()) {
        if (!given->is_string()) {
            throw badArguments("connectedPath is a path token");
        }
        token = QString::fromStdString(given->get<std::string>());
    }

    // The earlier session goes before the new proxy opens, since the new one may ask for the same
    // port.
    stop();
    const auto path = m_setup.monitor->current();
    // A caller that names a path must still be on it: having no path now counts as a change too.
    if (token && (!path || path->token != *token)) {
        throw PlatformException(QStringLiteral("PATH_CHANGED"), QStringLiteral("The network path has changed"));
    }
    // The route's source address is passed on only for a check with a token; otherwise the proxy
    // gets an empty one.
    ProbeProxy::Setup proxySetup{static_cast<std::uint16_t>(port->get<int>()),
                                 arguments["password"].get<std::string>(), std::move(*leaf),
                                 token && path ? path->route.source : std::string(), m_setup.extraCaPem(),
                                 m_setup.probeConnectLimit};
    auto proxy = ProbeProxy::start(std::move(proxySetup));
    if (!proxy) {
        throw PlatformException(QStringLiteral("PROBE_START"),
                                QStringLiteral("The probe port cannot be opened: %1")
                                    .arg(QString::fromLocal8Bit(std::strerror(proxy.error()))));
    }
    // The session is filled in completely before it becomes `m_session`, so a failure on the way
    // leaves the handler without a session rather than with half of one.
    auto session = std::make_unique<Session>();
    session->id = QString::fromStdString(arguments["id"].get<std::string>());
    session->proxy = std::move(*proxy);
    session->identity = path ? std::optional(path->route.identity()) : std::nullopt;
    session->token = token;
    session->lifetime = m_setup.scheduler->singleShot(kLifetime, [this]() { stop(); });
    m_session = std::move(session);
}

bool TransportProbeHandler::valid(const Json& id) const {
    if (!m_session || !id.is_string() || m_session->id.toStdString() != id.get<std::string>()) {
        return false;
    }
    const auto path = m_setup.monitor->current();
    const auto identity = path ? std::optional(path->route.identity()) : std::nullopt;
    // Two empty identities are equal, so a session started without a path stays valid while there
    // still is none. Gaining or losing a path ends that.
    if (identity != m_session->identity) {
        return false;
    }
    // A session with a token has a second condition: the current path must carry that very token,
    // even when the identity is unchanged.
    return !m_session->token || (path && path->token == *m_session->token);
}

void TransportProbeHandler::stop() {
    if (m_session) {
        // Waits for the proxy's threads: each ends at once on the stop event.
        auto session = std::move(m_session);
        session->proxy->stop();
    }
}

QCoro::Task<Json> TransportProbeHandler::connectedPath() {
    const auto tunnel = m_setup.tunnel;
    const auto path = m_setup.monitor->current();
    if (!tunnel || !tunnel->running || !path) {
        co_return Json();
    }
    // A copy, because the tunnel's state may change while the lookup is awaited; the cache below
    // must be filed under the name that was looked up.
    const std::string server = tunnel->server;
    if (server != m_lookedUpServer) {
        QString address = QString::fromStdString(server);
        // An empty name or a literal IPv4 address is kept as it stands, without a lookup.
        if (!server.empty() && !isIpv4(address)) {
            try {
                const QStringList found = co_await lookupIpv4Addresses(address);
                address = found.isEmpty() ? QString() : found.first();
            } catch (const AppError&) {
                address.clear();
            }
        }
        // Name and address are set together after the await, so they belong to the same lookup. A
        // lookup that failed or found nothing is remembered as an empty address until the server
        // name changes.
        m_lookedUpServer = server;
        m_serverAddress = address;
    }
    // The path is read again because it may have changed or gone during the lookup; the answer
    // describes the one that holds now.
    const auto current = m_setup.monitor->current();
    if (!current) {
        co_return Json();
    }
    co_return Json{{"token", current->token.toStdString()},
                   {"pathIdentity", current->route.identity()},
                   {"address", m_serverAddress.toStdString()},
                   {"network", transportNetworkName(current->route.network).toStdString()},
                   {"intent", nullptr}};
}

}  // namespace quil::host
