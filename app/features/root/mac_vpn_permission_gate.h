#pragma once

#include "app/features/root/pass_through_view.h"

namespace quil {

// Keeps the navigator beneath it, with every page and dialog, out of reach until the tunnel
// helper's permission is usable; the helper's permission controller is not in the app yet, so it
// shows its child.
class MacVpnPermissionGate final : public PassThroughView {
public:
    explicit MacVpnPermissionGate(QWidget* child, QWidget* parent = nullptr)
        : PassThroughView(QStringLiteral("MacVpnPermissionGate"), child, parent) {}
};

}  // namespace quil
