#pragma once

namespace quil::host {

class NativeHost;

// Adds every channel handler of the quilvpn program; each area adds its own line.
void installNativeHandlers(NativeHost& host);

}  // namespace quil::host
