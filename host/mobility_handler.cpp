/*
 * Takes the app's "sync" calls, each describing the whole situation in one map, and keeps the
 * latest. `check` tests the map completely before `handle` stores it, so a refused call leaves the
 * previous situation in place. The small predicates judge single values, and `refuse` turns a
 * failed test into the exception the caller gets.
 */
#include "host/mobility_handler.h"

#include "app/core/logging/logger.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "app/quil/domain/quil_controller.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace quil::host {
namespace {

using Json = nlohmann::ordered_json;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("MobilityHandler"), LoggerGroup::infrastructure);
    return instance;
}

constexpr std::array<std::string_view, 6> kKeys = {"authorized", "foreground", "vpn_state",
                                                   "mode",       "transport",  "proxy_port"};
constexpr std::array<std::string_view, 6> kModeCodes = {"smart",  "dynamic",  "frankfurt",
                                                        "direct", "external", "unknown"};

// Never returns, so the code after each call in `check` can rely on the tested condition.
[[noreturn]] void refuse(const QString& why) {
    throw PlatformException(QStringLiteral("INVALID_ARGS"), why);
}

bool isStateName(const std::string& name) {
    if (name == "unknown") {
        return true;
    }
    // Names come from `tunnelStateName`, but the states are listed by hand: one missing from this
    // list is refused.
    for (const TunnelState state : {TunnelState::disconnected, TunnelState::connecting, TunnelState::connected,
                                    TunnelState::disconnecting, TunnelState::failed}) {
        if (tunnelStateName(state).toStdString() == name) {
            return true;
        }
    }
    return false;
}

bool isModeCode(const std::string& code) {
    return std::find(kModeCodes.begin(), kModeCodes.end(), code) != kModeCodes.end();
}

// The length is counted in UTF-16 units, and control characters such as a newline are refused.
bool isTransport(const std::string& id) {
    const QString text = QString::fromStdString(id);
    if (text.isEmpty() || text.size() > MobilityHandler::kMostTransportLength) {
        return false;
    }
    return std::none_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

// The JSON library keeps signed and unsigned integers apart, so both are handled. 0 and 65535
// pass; -1, 65536 and the floating-point 8080.0 don't.
bool isPort(const Json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <= 65535;
    }
    return value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 65535;
}

void check(const Json& payload) {
    // Equal size plus the presence of each key below rules out extra keys: a seventh fails here,
    // and a misspelt one among six fails in the loop. The `at` calls further down rely on this, as
    // they throw on a missing key.
    if (!payload.is_object() || payload.size() != kKeys.size()) {
        refuse(QStringLiteral("A map of the six situation keys is expected"));
    }
    for (const std::string_view key : kKeys) {
        if (!payload.contains(key)) {
            refuse(QStringLiteral("The situation lacks \"%1\"").arg(QLatin1String(key.data(), key.size())));
        }
    }
    const auto& vpnState = payload.at("vpn_state");
    const auto& mode = payload.at("mode");
    const auto& transport = payload.at("transport");
    if (!payload.at("authorized").is_boolean() || !payload.at("foreground").is_boolean()) {
        refuse(QStringLiteral("\"authorized\" and \"foreground\" must be bools"));
    }
    // The type is tested first because `get<std::string>` throws the library's own exception on
    // anything but a string.
    if (!vpnState.is_string() || !isStateName(vpnState.get<std::string>())) {
        refuse(QStringLiteral("\"vpn_state\" is not a tunnel state"));
    }
    if (!mode.is_string() || !isModeCode(mode.get<std::string>())) {
        refuse(QStringLiteral("\"mode\" is not a mode code"));
    }
    if (!transport.is_string() || !isTransport(transport.get<std::string>())) {
        refuse(QStringLiteral("\"transport\" is not a transport id"));
    }
    if (!isPort(payload.at("proxy_port"))) {
        refuse(QStringLiteral("\"proxy_port\" is not a port"));
    }
}

}  // namespace

QCoro::Task<Json> MobilityHandler::handle(MethodCall call) {
    if (call.method != QStringLiteral("sync")) {
        throw MissingHandlerException(call.method);
    }
    check(call.arguments);
    // A repeat of the same situation is neither stored nor logged, but gets the same null answer.
    if (m_latest != call.arguments) {
        m_latest = call.arguments;
        logger().debug(QStringLiteral("situation: %1").arg(QString::fromStdString(m_latest->dump())));
    }
    co_return Json();
}

}  // namespace quil::host
