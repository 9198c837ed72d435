/*
 * Reduces the state of the helper's session to one boolean for the app, where a missing connection
 * and a failed call both read as no worker running.
 */
#include "host/vpn_intent_handler.h"

#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "host/helper_relay.h"
#include "tunnel-helper/shared/helper_wire.h"

namespace quil::host {

QCoro::Task<nlohmann::ordered_json> VpnIntentHandler::handle(MethodCall call) {
    if (call.method != QStringLiteral("get_vpn_intent")) {
        throw MissingHandlerException(call.method);
    }
    // The connection can still end while the health call is awaited, so this test does not replace
    // the catch below.
    if (!m_relay->isConnected()) {
        co_return false;
    }
    bool workerRunning = false;
    try {
        const auto health =
            co_await m_relay->call(helper_wire::kMethodHealth, nlohmann::json::object());
        workerRunning = health.value("workerRunning", false);
    } catch (const PlatformException&) {
        // The connection ended: the helper has ended the session's worker with it.
    }
    co_return workerRunning;
}

}  // namespace quil::host
