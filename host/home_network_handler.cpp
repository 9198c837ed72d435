/*
 * Tells the app when the machine is behind a router listed in a file, and numbers each stay there
 * as a visit that can be claimed once. "state" (in the foreground), "claim" and "disconnect" each
 * call lookAtNetwork before they use the visit, so they judge the network as it is now. The
 * router, the visit id and the claimed mark are held in memory and change together there. The
 * on/off setting lives in a file in the same folder as the router list and is read anew each time.
 */
#include "host/home_network_handler.h"

#include "app/core/files/atomic_file.h"
#include "app/core/logging/logger.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/native_endpoint.h"
#include "app/core/platform/platform_exception.h"
#include "app/features/root/home_network_reminder.h"
#include "app/utils/bounded_json.h"

#include <QFile>
#include <QUuid>

#include <system_error>

namespace quil::host {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// {"enabled": bool} needs no more.
constexpr qint64 kMostSettingsBytes = 4096;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("HomeNetworkHandler"), LoggerGroup::infrastructure);
    return instance;
}

QString pathText(const fs::path& path) {
    return QString::fromStdString(path.string());
}

[[noreturn]] void refuse(const QString& why) {
    throw PlatformException(QStringLiteral("INVALID_ARGS"), why);
}

bool boolArgument(const MethodCall& call) {
    if (!call.arguments.is_boolean()) {
        refuse(QStringLiteral("%1 takes a boolean").arg(call.method));
    }
    return call.arguments.get<bool>();
}

QString visitArgument(const MethodCall& call) {
    if (!call.arguments.is_string()) {
        refuse(QStringLiteral("%1 takes a visit id").arg(call.method));
    }
    return QString::fromStdString(call.arguments.get<std::string>());
}

// A file that does not exist gives none silently, as an ordinary case; one that exists but cannot
// be opened is logged. A file of exactly `most` bytes is still read.
std::optional<QByteArray> readSmallFile(const fs::path& path, qint64 most) {
    QFile file(pathText(path));
    if (!file.open(QIODevice::ReadOnly)) {
        if (file.exists()) {
            logger().warning(QStringLiteral("cannot read %1: %2").arg(pathText(path), file.errorString()));
        }
        return std::nullopt;
    }
    if (file.size() > most) {
        logger().warning(QStringLiteral("%1 is larger than %2 bytes: ignored").arg(pathText(path)).arg(most));
        return std::nullopt;
    }
    return file.readAll();
}

}  // namespace

// The endpoint is kept as a plain pointer, so it must outlive this handler. An empty `visitIds` is
// replaced by random UUIDs; passing a function makes the ids predictable.
HomeNetworkHandler::HomeNetworkHandler(NativeEndpoint& endpoint, fs::path folder,
                                       std::shared_ptr<GatewayReader> gateway, VisitIds visitIds)
    : m_endpoint(&endpoint),
      m_folder(std::move(folder)),
      m_gateway(std::move(gateway)),
      m_visitIds(visitIds ? std::move(visitIds) : [] { return QUuid::createUuid().toString(QUuid::WithoutBraces); }) {}

QString HomeNetworkHandler::channel() const {
    return QString::fromLatin1(HomeNetworkReminder::kChannel);
}

// `call` is taken by value so that it lives in the coroutine's frame, and the `method` reference
// stays valid across the wait in "disconnect".
QCoro::Task<Json> HomeNetworkHandler::handle(MethodCall call) {
    const QString& method = call.method;
    if (method == QStringLiteral("state")) {
        m_foreground = boolArgument(call);
        // In the background the network is not looked at, so the current visit and its claim stay
        // as they were.
        if (!m_foreground) {
            co_return Json();
        }
        lookAtNetwork();
        const bool on = enabled();
        // `currentVisit` names the visit even when the reminder is off or already claimed; `visit`
        // is filled only while it is on and unclaimed. After a claim the answer is enabled true,
        // visit null and currentVisit the id.
        Json answer = {{"enabled", on}, {"visit", nullptr}, {"currentVisit", nullptr}};
        if (m_visit) {
            answer["currentVisit"] = m_visit->toStdString();
            if (on && !m_claimed) {
                answer["visit"] = m_visit->toStdString();
            }
        }
        co_return answer;
    }
    if (method == QStringLiteral("claim")) {
        const QString visit = visitArgument(call);
        lookAtNetwork();
        // An id from an earlier visit is turned down: if the router changed since "state" gave it
        // out, the look above has already replaced it. With no visit, no id matches, and a second
        // claim of the same visit gets false.
        if (m_visit != visit || m_claimed) {
            co_return false;
        }
        m_claimed = true;
        co_return true;
    }
    if (method == QStringLiteral("disconnect")) {
        const QString visit = visitArgument(call);
        lookAtNetwork();
        // The visit need not be claimed, only still be the current one, so a late request cannot
        // switch off the connection on another network.
        if (m_visit != visit) {
            co_return false;
        }
        co_return co_await askAppToDisconnect();
    }
    if (method == QStringLiteral("connection")) {
        m_connected = boolArgument(call);
        co_return Json();
    }
    if (method == QStringLiteral("authorize")) {
        co_return true;
    }
    if (method == QStringLiteral("setEnabled")) {
        co_return setEnabled(boolArgument(call));
    }
    throw MissingHandlerException(method);
}

// Takes one address per line, with "#" starting a comment. "AA:BB:CC:DD:EE:FF # hall" becomes
// "aa:bb:cc:dd:ee:ff", the form the gateway reader gives, so the two compare as plain text.
// Duplicates merge in the set.
std::set<std::string> HomeNetworkHandler::routersIn(std::string_view text) {
    std::set<std::string> routers;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        line = line.substr(0, std::min(line.find('#'), line.size()));
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) {
            continue;
        }
        // Trailing "\r" is trimmed along with blanks, so files with Windows line ends work;
        // otherwise the length check on the address would reject the line.
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        if (auto address = hardwareAddressText(line)) {
            routers.insert(*std::move(address));
        } else {
            logger().warning(QStringLiteral("not a router address in %1: ignored").arg(QString::fromLatin1(kRoutersFile)));
        }
    }
    return routers;
}

// A missing, unreadable or oversized file counts as an empty list, so no router matches and no
// visit begins.
std::set<std::string> HomeNetworkHandler::routers() const {
    const auto text = readSmallFile(m_folder / kRoutersFile, kMostRoutersBytes);
    return text ? routersIn(text->toStdString()) : std::set<std::string>{};
}

// The one place where a visit begins or ends. A gateway whose hardware address is unknown counts
// as no router, so it ends the visit, and finding the same router again later begins a new one
// with a new id.
void HomeNetworkHandler::lookAtNetwork() {
    std::optional<std::string> router;
    if (const auto gateway = m_gateway->read(); gateway && gateway->hardwareAddress) {
        if (routers().contains(*gateway->hardwareAddress)) {
            router = gateway->hardwareAddress;
        }
    }
    // While the router stays the same, the visit keeps its id and its claim; without this return
    // each look would make the visit claimable again.
    if (router == m_router) {
        return;
    }
    m_router = router;
    m_claimed = false;
    m_visit = router ? std::optional<QString>(m_visitIds()) : std::nullopt;
    logger().info(router ? QStringLiteral("a visit to the service's router began")
                         : QStringLiteral("no visit to the service's router"));
}

// Off is the answer whenever the file does not clearly say on: when it is missing, malformed, or
// holds something like 1 or "true" instead of a boolean.
bool HomeNetworkHandler::enabled() const {
    const auto text = readSmallFile(m_folder / kSettingsFile, kMostSettingsBytes);
    if (!text) {
        return false;
    }
    const auto document = parseBoundedJson(std::string_view(text->constData(), text->size()), 4);
    if (!document || !document->is_object()) {
        logger().warning(QStringLiteral("%1 is not a settings document: the reminder counts as off")
                             .arg(QString::fromLatin1(kSettingsFile)));
        return false;
    }
    const auto found = document->find("enabled");
    return found != document->end() && found->is_boolean() && found->get<bool>();
}

bool HomeNetworkHandler::setEnabled(bool enabled) {
    const fs::path target = m_folder / kSettingsFile;
    try {
        const Json document = {{"enabled", enabled}};
        AtomicFile::write(pathText(target), pathText(target) + QStringLiteral(".pending"),
                          QByteArray::fromStdString(document.dump()));
    } catch (const AppError&) {
        // A failed save is logged and reported to the app as false rather than thrown.
        logger().warning(QStringLiteral("cannot save the reminder setting"), ErrorPtr::current());
        return false;
    }
    return true;
}

// Gives true only when the app itself answers true; an error or an answer of another type counts
// as not disconnected. The visit is not consulted after the wait, during which other calls may
// have changed it.
QCoro::Task<bool> HomeNetworkHandler::askAppToDisconnect() {
    Json answer;
    try {
        answer = co_await m_endpoint->callApp(channel(), QStringLiteral("disconnect"));
    } catch (const AppError&) {
        logger().warning(QStringLiteral("the app did not answer the switch-off"), ErrorPtr::current());
        co_return false;
    }
    co_return answer.is_boolean() && answer.get<bool>();
}

}  // namespace quil::host
