#pragma once

// Places of the privileged helper that its clients must know too. Kept free of Qt and of the
// helper's own code so the app's endpoint check can include it as it is.

namespace quil::helper_paths {

// Root-only folder (0700, owned by root) holding one folder per tunnel session.
inline constexpr const char* kHelperFolder = "/var/lib/local.tarsen.quilvpn.helper";

// The helper's listening socket, named after its service. World-connectable on purpose: who
// may talk to the helper is decided by the peer's code identity, not by the file mode.
inline constexpr const char* kSocketPath = "/run/tunnel-helper.sock";

}  // namespace quil::helper_paths
