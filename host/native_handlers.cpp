#include "host/native_handlers.h"

#include "host/native_host.h"
#include "host/vpn_intent_handler.h"

namespace quil::host {

void installNativeHandlers(NativeHost& host) {
    host.addHandler(std::make_unique<VpnIntentHandler>());
}

}  // namespace quil::host
