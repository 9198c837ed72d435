/*
 * Turns the getifaddrs list into a map from interface name to numeric IPv4 address, or gives none
 * when the list cannot be read.
 */
#include "tunnel-helper/system_network_interfaces.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

namespace quil::helper {

std::optional<InterfaceMap> SystemNetworkInterfaces::snapshot() const {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    InterfaceMap interfaces;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Makes the entry before the family check, so an interface without IPv4 is still listed;
        // with several IPv4 addresses, the last one converted stays.
        auto& address = interfaces[entry->ifa_name];
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char host[NI_MAXHOST + 1] = {};
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                          NI_NUMERICHOST) == 0) {
            address = host;
        }
    }
    ::freeifaddrs(list);
    return interfaces;
}

}  // namespace quil::helper
