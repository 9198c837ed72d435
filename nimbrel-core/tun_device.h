#pragma once

#include <expected>
#include <string>

namespace nimbrel {

// A Linux TUN interface named utun<N> with 172.19.0.1/28, up, and host routes for the probe
// addresses the helper checks (1.1.1.1, 8.8.8.8; 172.19.0.2 lies in the interface's own
// subnet). It carries no traffic: nobody reads the device. Only host routes are added, not a
// default route, so a machine running the stand-in keeps its network. Closing the device
// removes the interface and its routes.
class TunDevice {
public:
    enum class Outcome { Created, NoPrivilege };

    TunDevice() = default;
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    // NoPrivilege when the process may not create interfaces (not root, no CAP_NET_ADMIN, no
    // /dev/net/tun); an error for any other failure.
    [[nodiscard]] std::expected<Outcome, std::string> open(int mtu);
    void close();

    const std::string& name() const { return m_name; }
    bool isOpen() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    std::string m_name;
};

}  // namespace nimbrel
