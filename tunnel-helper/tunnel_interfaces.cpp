/*
 * Decides from interface snapshots whether a tunnel interface has appeared or gone, using the set
 * of names recorded beforehand to tell a new one from an old one.
 */
#include "tunnel-helper/tunnel_interfaces.h"

namespace quil::helper {

std::optional<std::string> TunnelInterfaces::findNew(const InterfaceMap& interfaces,
                                                     const std::set<std::string>& before) {
    for (const auto& [name, address] : interfaces) {
        if (name.starts_with(kNamePrefix) && address == kAddress && !before.contains(name)) {
            return name;
        }
    }
    return std::nullopt;
}

bool TunnelInterfaces::tunnelRemoved(const std::optional<InterfaceMap>& interfaces,
                                     const std::set<std::string>& before,
                                     const std::optional<std::string>& ownedInterface) {
    if (!interfaces) {
        return false;
    }
    // A known interface is judged by name alone: with utun4 owned and gone, the answer is true
    // even if a new utun5 carries the tunnel address.
    if (ownedInterface) {
        return !interfaces->contains(*ownedInterface);
    }
    return !findNew(*interfaces, before).has_value();
}

std::set<std::string> TunnelInterfaces::names(const InterfaceMap& interfaces) {
    std::set<std::string> result;
    for (const auto& entry : interfaces) {
        result.insert(entry.first);
    }
    return result;
}

}  // namespace quil::helper
