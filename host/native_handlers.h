#pragma once

#include "host/helper_relay.h"

#include <functional>

namespace quil::host {

class NativeHost;

// Adds every channel handler of the quilvpn program; each area adds its own line. The helper's
// channels reach the helper through `helperConnector` (the helper's socket by default).
void installNativeHandlers(NativeHost& host, HelperRelay::Connector helperConnector = {},
                           std::function<void()> showHelperApproval = {});

}  // namespace quil::host
