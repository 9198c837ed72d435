#pragma once

#include "app/features/root/pass_through_view.h"

namespace quil {

// Offers to switch the VPN off inside the home network; without the connection controller it only shows the home.
class HomeNetworkReminder final : public PassThroughView {
public:
    explicit HomeNetworkReminder(QWidget* child, QWidget* parent = nullptr)
        : PassThroughView(QStringLiteral("HomeNetworkReminder"), child, parent) {}
};

}  // namespace quil
