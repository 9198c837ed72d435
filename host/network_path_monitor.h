#pragma once

#include "app/core/async/stream.h"
#include "app/core/time/clock.h"
#include "app/quil/domain/transport_network.h"
#include "tunnel-helper/unique_fd.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QSocketNotifier;

namespace quil::host {

// The default IPv4 path as the kernel's routing table has it: the interface the default route
// leaves through, its gateway (empty for a route without one) and the source address.
struct RoutedPath {
    std::string interface;
    std::string gateway;
    std::string source;
    TransportNetwork network = TransportNetwork::other;

    // The three parts that tell one path from another; the kind is not part of it.
    std::string identity() const { return interface + " " + gateway + " " + source; }
    bool operator==(const RoutedPath&) const = default;
};

// A settled path with its token: a random text made afresh each time the identity changes, so
// a token names one stretch of time on one path, even when the same path comes back later.
struct NetworkPath {
    RoutedPath route;
    QString token;
};

// Where this device's traffic leaves by default, and when that changes. Used on the app's event
// loop only.
class NetworkPathMonitor {
public:
    virtual ~NetworkPathMonitor() = default;

    // The settled default path; none while there is none.
    virtual std::optional<NetworkPath> current() const = 0;
    // One event per settled change, carrying the new path's kind (`unknown` without a path).
    virtual Stream<TransportNetwork> changes() const = 0;
};

// The kind of `interface` from its sysfs folder below `sysfsNet` (normally /sys/class/net):
// a wireless one is `wifi`, a wwan device `cellular`, any other Ethernet-framed one `ethernet`,
// the rest `other`.
TransportNetwork interfaceNetworkKind(const std::filesystem::path& sysfsNet, const std::string& interface);

// The kernel's default IPv4 path over rtnetlink, leaving out the tunnel's own utun interfaces;
// the lowest metric wins. None when there is no such route or the table cannot be read.
std::optional<RoutedPath> readDefaultRoute(const std::filesystem::path& sysfsNet);

// The monitor over the kernel: link, address and route notifications of rtnetlink wake it, it
// reads the table again, and a path that differs from the settled one in identity or kind
// becomes the settled one once it has held for `kHold` (a path that flaps back in between is
// no change at all).
class KernelNetworkPathMonitor final : public NetworkPathMonitor {
public:
    static constexpr Duration kHold = std::chrono::milliseconds(500);

    struct Setup {
        Scheduler* scheduler = &SystemClock::instance();
        // Reads the current default path; the kernel's table by default.
        std::function<std::optional<RoutedPath>()> read;
        // Whether rtnetlink notifications wake the monitor; off, only `refresh` does.
        bool listenToKernel = true;
    };

    KernelNetworkPathMonitor();
    explicit KernelNetworkPathMonitor(Setup setup);
    ~KernelNetworkPathMonitor() override;

    std::optional<NetworkPath> current() const override;
    Stream<TransportNetwork> changes() const override { return m_changes.stream(); }

    // Reads the path again and starts, keeps or drops the hold; kernel notifications call it.
    void refresh();

private:
    void openKernelSocket();
    void drainKernelSocket();
    void settle();

    Setup m_setup;
    std::optional<NetworkPath> m_settled;
    // The path waiting out its hold, and the hold's timer.
    std::optional<RoutedPath> m_pending;
    bool m_holding = false;
    Timer m_hold;
    helper::UniqueFd m_socket;
    std::unique_ptr<QSocketNotifier> m_notifier;
    StreamController<TransportNetwork> m_changes;
};

}  // namespace quil::host
