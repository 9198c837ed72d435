#pragma once

#include "app/features/root/pass_through_view.h"

namespace quil {

// Keeps its page hidden until the tunnel helper's permission is usable; the helper's permission controller is not in the app yet, so it shows the page.
class MacVpnPermissionGate final : public PassThroughView {
public:
    explicit MacVpnPermissionGate(QWidget* child, QWidget* parent = nullptr)
        : PassThroughView(QStringLiteral("MacVpnPermissionGate"), child, parent) {}
};

}  // namespace quil
