#pragma once

#include "tunnel-helper/network_interfaces.h"

namespace quil::helper {

// The interface list from getifaddrs. It reads IPv4 addresses only; IPv6 ones leave an
// interface's text empty.
class SystemNetworkInterfaces : public NetworkInterfaces {
public:
    std::optional<InterfaceMap> snapshot() const override;
};

}  // namespace quil::helper
