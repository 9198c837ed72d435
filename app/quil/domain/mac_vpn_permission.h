#pragma once

namespace quil {

// What the app knows of the privileged helper's registration. The names are the protocol's, which
// comes from a system where the helper is a registered background service needing the user's
// approval. On Linux the helper is a root service that only an administrator installs and
// enables: `enabled` means it answers this app, `requiresApproval` that its socket is there but it
// does not, `notRegistered` that there is no socket, `inUse` that it runs but serves another
// user's app; `updating` and `installLocation` never arise from this host but stay for the
// protocol.
enum class MacVpnPermission {
    // Not read yet.
    checking,
    // Registered and approved: the tunnel can run.
    enabled,
    // An update of the registration is in progress; the tunnel can run.
    updating,
    notRegistered,
    requiresApproval,
    // The app does not run from where the helper can be installed.
    installLocation,
    // Reading the state failed, timed out or gave an unexpected answer.
    unavailable,
    // The helper runs but serves another app on this computer (it takes one at a time); this app
    // is served once that one lets go.
    inUse,
};

}  // namespace quil
