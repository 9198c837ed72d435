#pragma once

#include <map>
#include <optional>
#include <string>

namespace quil::helper {

// Every interface name the system lists, mapped to the numeric text of its IPv4 address (the
// last one listed), or the empty text when it has none.
using InterfaceMap = std::map<std::string, std::string>;

// The system's list of network interfaces, behind a seam so the session's checks can be tried
// against any list.
class NetworkInterfaces {
public:
    virtual ~NetworkInterfaces() = default;
    // None when the system's list cannot be read.
    virtual std::optional<InterfaceMap> snapshot() const = 0;
};

}  // namespace quil::helper
