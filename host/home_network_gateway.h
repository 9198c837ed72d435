#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quil::host {

// The machine's IPv4 default gateway as the kernel's tables show it now.
struct DefaultGateway {
    std::string address;        // dotted IPv4
    std::string interfaceName;  // the route's device
    // Lower-case "aa:bb:cc:dd:ee:ff"; none while the neighbour entry is missing or incomplete.
    std::optional<std::string> hardwareAddress;

    friend bool operator==(const DefaultGateway&, const DefaultGateway&) = default;
};

// Reads the default gateway on demand; the home-network handler asks it on each "state".
class GatewayReader {
public:
    virtual ~GatewayReader() = default;
    // None when there is no usable IPv4 default route (or the tables cannot be read).
    virtual std::optional<DefaultGateway> read() = 0;
};

// The kernel's route table text ("/proc/net/route"): the default route that is up, has a gateway
// and has the lowest metric, as its device and dotted gateway address. Malformed lines are
// skipped.
std::optional<DefaultGateway> defaultRouteIn(std::string_view routeTable);
// The neighbour table text ("/proc/net/arp"): the complete entry of `address` on `interfaceName`,
// as a lower-case hardware address.
std::optional<std::string> hardwareAddressIn(std::string_view neighbourTable, const std::string& address,
                                             const std::string& interfaceName);

// "aa:bb:cc:dd:ee:ff" in either case, lower-cased; none for any other text and for the all-zero
// address the kernel shows for an unresolved neighbour.
std::optional<std::string> hardwareAddressText(std::string_view text);

// Reads "net/route" and "net/arp" below `procRoot` ("/proc" in the program). It only reads the
// tables: it never sends a packet to make the kernel learn a neighbour it does not know yet.
class ProcGatewayReader final : public GatewayReader {
public:
    explicit ProcGatewayReader(std::filesystem::path procRoot = "/proc");

    std::optional<DefaultGateway> read() override;

private:
    std::filesystem::path m_procRoot;
};

}  // namespace quil::host
