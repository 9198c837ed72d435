/*
 * Turns the app's channel calls into calls on a relay to the helper, and the relay's notices into
 * calls on the app. The method name picks a private coroutine, which shapes the arguments and maps
 * the helper's answer to a value or an exception. Two shared values link the calls. The tunnel
 * record is filled by a successful prepare and reset by a shutdown or a loss; the recovering flag
 * is set by a loss, sent with each shutdown, and cleared when a prepare or shutdown succeeds.
 */
#include "host/helper_channel_handler.h"

#include "app/core/async/spawn.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/native_endpoint.h"
#include "app/core/platform/platform_exception.h"
#include "app/utils/bounded_json.h"
#include "host/helper_relay.h"
#include "tunnel-helper/shared/helper_wire.h"

#include <QByteArray>

#include <sys/stat.h>

namespace quil::host {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

PlatformException badArguments(const char* what) {
    return PlatformException(QStringLiteral("BAD_ARGUMENTS"), QString::fromLatin1(what));
}

// The helper's own failure text, or none.
std::optional<QString> errorText(const Json& result) {
    const auto error = result.find("error");
    if (error == result.end() || !error->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(error->get<std::string>());
}

// method and argument are taken by value so that the coroutine owns them across the wait; endpoint
// is a reference and has to outlive the call.
QCoro::Task<void> callApp(NativeEndpoint& endpoint, QString method, OrderedJson argument) {
    try {
        co_await endpoint.callApp(QString::fromLatin1(HelperChannelHandler::kChannel), method,
                                  std::move(argument));
    } catch (const MissingHandlerException&) {
        // An app that has not set its core up yet has no session to recover.
    }
}

bool isSocket(const std::filesystem::path& path) {
    struct stat status {};
    // lstat does not follow links, so a symbolic link to a socket is not taken for one; a missing
    // path gives false as well.
    return ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The first "server" among the profile's outbounds, then its endpoints; empty when none names one.
std::string firstServerOf(const std::vector<std::uint8_t>& profile) {
    constexpr int kMostProfileDepth = 64;
    const auto document = parseBoundedJson(
        std::string_view(reinterpret_cast<const char*>(profile.data()), profile.size()), kMostProfileDepth);
    if (!document || !document->is_object()) {
        return {};
    }
    // List order beats position: an endpoint's server is used only when no outbound has a
    // non-empty one. Entries without a server are passed over, so a second outbound can be the one
    // that answers.
    for (const char* list : {"outbounds", "endpoints"}) {
        const auto entries = document->find(list);
        if (entries == document->end() || !entries->is_array()) {
            continue;
        }
        for (const auto& entry : *entries) {
            if (!entry.is_object()) {
                continue;
            }
            const auto server = entry.find("server");
            if (server != entry.end() && server->is_string() && !server->get_ref<const std::string&>().empty()) {
                return server->get<std::string>();
            }
        }
    }
    return {};
}

}  // namespace

HelperChannelHandler::HelperChannelHandler(NativeEndpoint& endpoint,
                                           std::shared_ptr<HelperRelay> relay,
                                           std::filesystem::path socketPath,
                                           std::function<void()> showApproval,
                                           std::shared_ptr<RelayedTunnel> tunnel)
    : m_endpoint(endpoint),
      m_relay(std::move(relay)),
      m_socketPath(std::move(socketPath)),
      m_showApproval(std::move(showApproval)),
      m_tunnel(std::move(tunnel)) {
    std::weak_ptr<bool> recovering = m_recovering;
    // Each notice sets the flag and resets the tunnel before telling the app, so a shutdown the
    // app sends in response already reports recovering. With the flag released, the notice does
    // nothing.
    m_relay->setNotices({
        [this, recovering](const QString& sessionId) {
            if (auto flag = recovering.lock()) {
                *flag = true;
                *m_tunnel = {};
                notifyApp(QStringLiteral("workerExited"), sessionId.toStdString());
            }
        },
        [this, recovering] {
            if (auto flag = recovering.lock()) {
                *flag = true;
                *m_tunnel = {};
                notifyApp(QStringLiteral("helperLost"), nullptr);
            }
        },
    });
}

void HelperChannelHandler::notifyApp(QString method, OrderedJson argument) {
    spawn(callApp(m_endpoint, std::move(method), std::move(argument)));
}

QCoro::Task<OrderedJson> HelperChannelHandler::handle(MethodCall call) {
    const auto& method = call.method;
    // Both names give the same answer: registering does nothing here beyond the check.
    if (method == QStringLiteral("status") || method == QStringLiteral("register")) {
        co_return co_await registration();
    }
    if (method == QStringLiteral("openApproval")) {
        m_showApproval();
        co_return true;
    }
    if (method == QLatin1String(helper_wire::kMethodPrepare)) {
        co_return co_await prepare(std::move(call.arguments));
    }
    if (method == QLatin1String(helper_wire::kMethodActivateNetwork)) {
        co_return co_await activateNetwork();
    }
    if (method == QLatin1String(helper_wire::kMethodShutdown)) {
        co_return co_await shutdown();
    }
    throw MissingHandlerException(method);
}

QCoro::Task<OrderedJson> HelperChannelHandler::registration() {
    bool answers = false;
    if (m_relay->ensureConnected()) {
        try {
            co_await m_relay->call(helper_wire::kMethodHealth, Json::object(), kHealthLimit);
            answers = true;
        } catch (const PlatformException& error) {
            // Running and in order, only taken: the app says so rather than ask for a restart.
            if (error.code() == QLatin1String(HelperRelay::kBusyCode)) {
                throw;
            }
        }
    }
    // With no answer the socket file decides: present gives approval required, absent gives not
    // registered. Only an answer sets approved.
    const int status = answers                 ? kStatusEnabled
                       : isSocket(m_socketPath) ? kStatusRequiresApproval
                                                : kStatusNotRegistered;
    co_return OrderedJson{
        {"installed", true}, {"approved", answers}, {"status", status}, {"updating", false}};
}

QCoro::Task<OrderedJson> HelperChannelHandler::prepare(OrderedJson arguments) {
    // The order matters: each contains guards the indexing after it, which on a missing key would
    // insert a null instead of failing.
    if (!arguments.is_object() || !arguments.contains("certificate") ||
        !arguments["certificate"].is_string() || !arguments.contains("config") ||
        !arguments["config"].is_binary()) {
        throw badArguments("prepare takes a certificate text and config bytes");
    }
    // Refers into arguments, which the coroutine owns, so the bytes are still there after the wait
    // when the server is looked up.
    const auto& bytes = arguments["config"].get_binary();
    // JSON text cannot carry raw bytes, so three bytes travel as four Base64 characters.
    const auto config = QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<qsizetype>(bytes.size()))
                            .toBase64()
                            .toStdString();
    Json params = Json::object();
    params["certificate"] = arguments["certificate"].get<std::string>();
    params["config"] = config;
    const Json result = co_await m_relay->call(helper_wire::kMethodPrepare, std::move(params));
    const auto document = result.find("document");
    // A document marks success and wins over an error text; only then is the tunnel recorded. With
    // neither, the answer is null.
    if (document != result.end() && document->is_string()) {
        *m_recovering = false;
        *m_tunnel = RelayedTunnel{true, firstServerOf(bytes)};
        const auto& text = document->get_ref<const std::string&>();
        co_return OrderedJson::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    if (auto error = errorText(result)) {
        throw PlatformException(QStringLiteral("PREPARE_FAILED"), *error);
    }
    co_return OrderedJson();
}

QCoro::Task<OrderedJson> HelperChannelHandler::activateNetwork() {
    const Json result = co_await m_relay->call(helper_wire::kMethodActivateNetwork, Json::object());
    // A refusal with a text becomes an exception, one without becomes a plain false.
    if (result.value("success", false)) {
        co_return true;
    }
    if (auto error = errorText(result)) {
        throw PlatformException(QStringLiteral("TUNNEL_NETWORK"), *error);
    }
    co_return false;
}

QCoro::Task<OrderedJson> HelperChannelHandler::shutdown() {
    // The tunnel record is reset before the helper answers, so it stays empty even if the shutdown
    // fails.
    auto recovering = m_recovering;
    *m_tunnel = {};
    Json params = Json::object();
    params["recovering"] = *recovering;
    const Json result = co_await m_relay->call(helper_wire::kMethodShutdown, std::move(params));
    const bool success = result.value("success", false);
    // After a failure the flag stays as it was, so a retry still reports recovering.
    if (success) {
        *recovering = false;
    }
    co_return success;
}

}  // namespace quil::host
