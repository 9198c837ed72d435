#include "host/vpn_intent_handler.h"

#include "app/core/platform/missing_handler_exception.h"

namespace quil::host {

QCoro::Task<nlohmann::ordered_json> VpnIntentHandler::handle(MethodCall call) {
    if (call.method != QStringLiteral("get_vpn_intent")) {
        throw MissingHandlerException(call.method);
    }
    co_return false;
}

}  // namespace quil::host
