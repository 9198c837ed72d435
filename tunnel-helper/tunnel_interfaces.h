#pragma once

#include <optional>
#include <set>
#include <string>

#include "tunnel-helper/network_interfaces.h"

namespace quil::helper {

// What marks the tunnel's interface in a snapshot, and whether it has gone.
class TunnelInterfaces {
public:
    static constexpr const char* kNamePrefix = "utun";
    static constexpr const char* kAddress = "172.19.0.1";

    // A tunnel interface that was not there before: name starts with the prefix, carries the
    // tunnel address, and is not in `before`.
    static std::optional<std::string> findNew(const InterfaceMap& interfaces,
                                              const std::set<std::string>& before);

    // False without a snapshot; with an owned interface, whether it is gone; without one,
    // whether no new tunnel interface is listed.
    static bool tunnelRemoved(const std::optional<InterfaceMap>& interfaces,
                              const std::set<std::string>& before,
                              const std::optional<std::string>& ownedInterface);

    static std::set<std::string> names(const InterfaceMap& interfaces);
};

}  // namespace quil::helper
