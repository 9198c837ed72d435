/*
 * Finds the default IPv4 path by dumping the kernel's routes over netlink and tells when it
 * changes. Kernel notifications arrive on a second netlink socket, whose notifier drains it and
 * calls refresh(). That compares a fresh read with the settled path and starts, keeps or drops a
 * hold timer; when the timer fires, settle() installs the waiting path and emits its kind. The
 * state has no lock, so all of it belongs to the event loop's thread.
 */
#include "host/network_path_monitor.h"

#include "app/core/logging/logger.h"
#include "app/core/utils/random_id.h"
#include "host/system_files.h"
#include "tunnel-helper/unique_fd.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace quil::host {
namespace {

namespace fs = std::filesystem;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("NetworkPathMonitor"), LoggerGroup::infrastructure);
    return instance;
}

// A path token: as long as the probe session passwords, from the same secure source.
constexpr std::size_t kTokenBytes = 24;
// The tunnel's own interfaces carry the tunnel, never the path beneath it.
constexpr std::string_view kTunnelPrefix = "utun";

std::string ipv4Text(const void* bytes) {
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, bytes, text.data(), text.size()) == nullptr) {
        return {};
    }
    return text.data();
}

// The interface's first IPv4 address: the one the kernel picks when the route names none.
std::string firstAddressOf(const std::string& interface) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {};
    }
    std::string address;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs lists an interface once per address and may leave ifa_addr null, so the null
        // test has to come before the family is read.
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET && interface == entry->ifa_name) {
            address = ipv4Text(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
            break;
        }
    }
    ::freeifaddrs(list);
    return address;
}

// The zero and empty defaults stand for attributes the route did not carry. Index 0 is never a
// real interface, and a missing metric counts as 0, the most preferred value.
struct RouteCandidate {
    unsigned interfaceIndex = 0;
    std::string gateway;
    std::string source;
    std::uint32_t metric = 0;
};

// One RTM_NEWROUTE of the dump, when it is a default unicast IPv4 route of the main table.
std::optional<RouteCandidate> defaultRouteOf(const nlmsghdr* header) {
    // The length is checked before the cast, so the rtmsg fields read below lie inside the
    // message.
    if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        return std::nullopt;
    }
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) {
        return std::nullopt;
    }
    // This header field is one byte wide, so a table number such as 1000 does not fit in it. The
    // RTA_TABLE attribute carries the full number and overrides this value when present.
    std::uint32_t table = route->rtm_table;
    RouteCandidate candidate;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        const std::size_t size = RTA_PAYLOAD(attribute);
        switch (attribute->rta_type) {
        case RTA_TABLE:
            if (size >= sizeof(std::uint32_t)) {
                std::memcpy(&table, RTA_DATA(attribute), sizeof(std::uint32_t));
            }
            break;
        case RTA_OIF:
            if (size >= sizeof(std::uint32_t)) {
                std::memcpy(&candidate.interfaceIndex, RTA_DATA(attribute), sizeof(std::uint32_t));
            }
            break;
        case RTA_PRIORITY:
            if (size >= sizeof(std::uint32_t)) {
                std::memcpy(&candidate.metric, RTA_DATA(attribute), sizeof(std::uint32_t));
            }
            break;
        case RTA_GATEWAY:
            if (size >= sizeof(in_addr)) {
                candidate.gateway = ipv4Text(RTA_DATA(attribute));
            }
            break;
        case RTA_PREFSRC:
            if (size >= sizeof(in_addr)) {
                candidate.source = ipv4Text(RTA_DATA(attribute));
            }
            break;
        default:
            break;
        }
    }
    // Tested after the loop because both values may come from attributes, which can arrive in any
    // order.
    if (table != RT_TABLE_MAIN || candidate.interfaceIndex == 0) {
        return std::nullopt;
    }
    return candidate;
}

// The main table's default IPv4 routes by dump; none when the table cannot be read.
std::optional<std::vector<RouteCandidate>> dumpDefaultRoutes() {
    helper::UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (socket.get() < 0) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    // The length counts the netlink header and the route header: 16 + 12 = 28 bytes.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) < 0) {
        return std::nullopt;
    }
    std::vector<RouteCandidate> routes;
    alignas(nlmsghdr) std::array<char, 32 * 1024> buffer{};
    // A dump can span several datagrams, so reading goes on until NLMSG_DONE. An error on the way
    // discards the routes gathered so far, since a partial list could name the wrong path.
    for (;;) {
        const ssize_t received = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (received == 0) {
            return std::nullopt;
        }
        auto remaining = static_cast<unsigned>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                return routes;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                return std::nullopt;
            }
            if (auto candidate = defaultRouteOf(header)) {
                routes.push_back(std::move(*candidate));
            }
        }
    }
}

}  // namespace

// The order of the tests matters: Wi-Fi interfaces usually report the Ethernet type too, so the
// wireless folders are looked for first and the type file last. The error_code overloads make a
// missing folder read as false instead of throwing.
TransportNetwork interfaceNetworkKind(const fs::path& sysfsNet, const std::string& interface) {
    const fs::path folder = sysfsNet / interface;
    std::error_code error;
    if (fs::exists(folder / "wireless", error) || fs::exists(folder / "phy80211", error)) {
        return TransportNetwork::wifi;
    }
    if (const auto uevent = sysfs::readFile(folder / "uevent")) {
        std::string_view rest = *uevent;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            // When the last line has no newline, `end` is npos and substr takes the rest of the
            // text.
            if (sysfs::trimmed(rest.substr(0, end)) == "DEVTYPE=wwan") {
                return TransportNetwork::cellular;
            }
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    if (sysfs::readValue(folder / "type") == std::to_string(ARPHRD_ETHER)) {
        return TransportNetwork::ethernet;
    }
    return TransportNetwork::other;
}

std::optional<RoutedPath> readDefaultRoute(const fs::path& sysfsNet) {
    const auto routes = dumpDefaultRoutes();
    if (!routes) {
        return std::nullopt;
    }
    std::optional<RoutedPath> best;
    std::uint32_t bestMetric = std::numeric_limits<std::uint32_t>::max();
    for (const auto& route : *routes) {
        std::array<char, IF_NAMESIZE> name{};
        // The interface may have vanished between the dump and this lookup; its route is then
        // passed over.
        if (::if_indextoname(route.interfaceIndex, name.data()) == nullptr) {
            continue;
        }
        const std::string interface = name.data();
        // The lowest metric wins, and of two equal ones the first in the dump stays. With eth0 at
        // 100 and wlan0 at 600, eth0 is chosen in either order. Testing `best` first lets a route
        // with the largest possible metric win when it is alone.
        if (interface.starts_with(kTunnelPrefix) || (best && route.metric >= bestMetric)) {
            continue;
        }
        bestMetric = route.metric;
        best = RoutedPath{interface, route.gateway,
                          route.source.empty() ? firstAddressOf(interface) : route.source,
                          TransportNetwork::other};
    }
    if (best) {
        // The kind is looked up once, for the winner; until here it holds the placeholder `other`.
        best->network = interfaceNetworkKind(sysfsNet, best->interface);
    }
    return best;
}

KernelNetworkPathMonitor::KernelNetworkPathMonitor() : KernelNetworkPathMonitor(Setup{}) {}

KernelNetworkPathMonitor::KernelNetworkPathMonitor(Setup setup) : m_setup(std::move(setup)) {
    if (!m_setup.read) {
        m_setup.read = [] { return readDefaultRoute("/sys/class/net"); };
    }
    // Listening first: a change between the first read and the subscription is not missed.
    if (m_setup.listenToKernel) {
        openKernelSocket();
    }
    // The first path settles at once, without a hold and without an event; later ones go through
    // refresh().
    if (auto route = m_setup.read()) {
        m_settled = NetworkPath{std::move(*route), randomUrlSafeToken(kTokenBytes)};
    }
}

// The notifier goes first: its callback uses this object, and it watches the descriptor m_socket
// owns.
KernelNetworkPathMonitor::~KernelNetworkPathMonitor() {
    m_notifier.reset();
    m_changes.close();
}

std::optional<NetworkPath> KernelNetworkPathMonitor::current() const {
    return m_settled;
}

void KernelNetworkPathMonitor::openKernelSocket() {
    m_socket.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!m_socket.valid()) {
        logger().warning(QStringLiteral("cannot watch the routing table: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Link, address and route changes are all needed, because the source address and the interface
    // are part of the path as well as the route.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        logger().warning(QStringLiteral("cannot watch the routing table: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        // Without a socket no notifier is made, and the path then changes only through direct
        // calls of refresh().
        m_socket.reset();
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_socket.get(), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this]() {
        drainKernelSocket();
        refresh();
    });
}

// The notifications only wake the monitor; their content is read again whole from the table.
// An overrun (ENOBUFS) lost some of them, which the fresh read makes up for.
void KernelNetworkPathMonitor::drainKernelSocket() {
    // Reads until the non-blocking socket is empty. The notifier stays active while data is left,
    // so one read per wake-up would run refresh() again for each message of a burst.
    std::array<char, 8192> buffer{};
    for (;;) {
        const ssize_t received = ::recv(m_socket.get(), buffer.data(), buffer.size(), 0);
        if (received > 0 || (received < 0 && (errno == EINTR || errno == ENOBUFS))) {
            continue;
        }
        return;
    }
}

// Compares whole routes, kind included. Suppose eth0 is settled and wlan0 appears at 0 ms: a
// wake-up at 300 ms that still reads wlan0 keeps the timer, which ends at 500 ms. If it reads a
// third path instead, a new hold runs until 800 ms, and if it reads eth0 again, the hold is
// dropped.
void KernelNetworkPathMonitor::refresh() {
    auto route = m_setup.read();
    const std::optional<RoutedPath> settled =
        m_settled ? std::optional<RoutedPath>(m_settled->route) : std::nullopt;
    if (route == settled) {
        m_holding = false;
        m_pending.reset();
        m_hold.cancel();
        return;
    }
    // Restarting the timer for an unchanged candidate would let a stream of notifications put off
    // the change for ever.
    if (m_holding && route == m_pending) {
        return;
    }
    // The candidate may be empty, meaning the path was lost. m_holding is therefore needed to tell
    // that wait from no wait.
    m_pending = std::move(route);
    m_holding = true;
    m_hold = m_setup.scheduler->singleShot(kHold, [this]() { settle(); });
}

void KernelNetworkPathMonitor::settle() {
    m_holding = false;
    auto route = std::move(m_pending);
    // Moving out of an optional leaves it engaged, so it is cleared explicitly.
    m_pending.reset();
    if (!route) {
        m_settled.reset();
    } else if (m_settled && m_settled->route.identity() == route->identity()) {
        // Only the kind differs here, so the token stays: it stands for the identity.
        m_settled->route = std::move(*route);
    } else {
        m_settled = NetworkPath{std::move(*route), randomUrlSafeToken(kTokenBytes)};
    }
    // Sent after m_settled is updated, so a listener that calls current() gets the new path.
    m_changes.add(m_settled ? m_settled->route.network : TransportNetwork::unknown);
}

}  // namespace quil::host
