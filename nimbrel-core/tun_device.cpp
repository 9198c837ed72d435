/*
 * Creates a TUN interface through /dev/net/tun and configures it with ioctls on a separate,
 * short-lived socket. The open descriptor keeps the interface alive, so TunDevice owns it and
 * releases it in close(), which open(), its failure path and the destructor share. An open() that
 * does not answer Created leaves the object closed, without a name.
 */
#include "nimbrel-core/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace nimbrel {
namespace {

constexpr const char* kAddress = "172.19.0.1";
constexpr const char* kNetmask = "255.255.255.240";
constexpr std::array kProbeRoutes{"1.1.1.1", "8.8.8.8"};

// The ioctl structures take the generic sockaddr, which has the same size as sockaddr_in on Linux.
// The text must be a valid dotted IPv4 literal.
sockaddr ipv4(const char* text) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &in.sin_addr);
    sockaddr out{};
    std::memcpy(&out, &in, sizeof in);
    return out;
}

// Reads errno, so call it directly after the failing call, before anything else can change it.
std::string reason(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Carries no packets: interface ioctls just need some socket as their handle.
class Socket {
public:
    Socket() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

std::expected<void, std::string> configure(const std::string& name, int mtu) {
    Socket control;
    if (control.fd() < 0)
        return std::unexpected(reason("control socket"));
    // Address, netmask, MTU and flags share one union in ifreq, so each step overwrites the
    // previous value; the name lies outside it and stays set.
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    request.ifr_addr = ipv4(kAddress);
    if (::ioctl(control.fd(), SIOCSIFADDR, &request) != 0) {
        return std::unexpected(reason("set the tunnel address"));
    }
    request.ifr_netmask = ipv4(kNetmask);
    if (::ioctl(control.fd(), SIOCSIFNETMASK, &request) != 0) {
        return std::unexpected(reason("set the tunnel netmask"));
    }
    request.ifr_mtu = mtu;
    if (::ioctl(control.fd(), SIOCSIFMTU, &request) != 0) {
        return std::unexpected(reason("set the tunnel MTU"));
    }
    // Setting flags replaces the whole set, hence the read first. The interface must be up before
    // the routes below can be added.
    if (::ioctl(control.fd(), SIOCGIFFLAGS, &request) != 0) {
        return std::unexpected(reason("read the tunnel flags"));
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(control.fd(), SIOCSIFFLAGS, &request) != 0) {
        return std::unexpected(reason("bring the tunnel up"));
    }
    for (const char* destination : kProbeRoutes) {
        rtentry route{};
        route.rt_dst = ipv4(destination);
        route.rt_genmask = ipv4("255.255.255.255");
        route.rt_flags = RTF_UP | RTF_HOST;
        std::array<char, IFNAMSIZ> device{};
        std::strncpy(device.data(), name.c_str(), device.size() - 1);
        route.rt_dev = device.data();
        // A route that is already there counts as success.
        if (::ioctl(control.fd(), SIOCADDRT, &route) != 0 && errno != EEXIST) {
            return std::unexpected(reason("add a tunnel route"));
        }
    }
    return {};
}

}  // namespace

TunDevice::~TunDevice() {
    close();
}

std::expected<TunDevice::Outcome, std::string> TunDevice::open(int mtu) {
    close();
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == EACCES || errno == EPERM || errno == ENXIO) {
            return Outcome::NoPrivilege;
        }
        return std::unexpected(reason("open /dev/net/tun"));
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The kernel picks the first free number for "%d".
    std::strncpy(request.ifr_name, "utun%d", IFNAMSIZ - 1);
    // On success the kernel writes the chosen name back into the request, where m_name is taken
    // from.
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        // Closing the descriptor may change errno, which reason() still needs.
        const int error = errno;
        ::close(fd);
        errno = error;
        if (error == EPERM || error == EACCES)
            return Outcome::NoPrivilege;
        return std::unexpected(reason("create the tunnel interface"));
    }
    // Stored before configuring, so that close() can release the descriptor if a step fails.
    m_fd = fd;
    m_name = request.ifr_name;
    if (auto configured = configure(m_name, mtu > 0 ? mtu : 1500); !configured) {
        close();
        return std::unexpected(configured.error());
    }
    return Outcome::Created;
}

void TunDevice::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_name.clear();
}

}  // namespace nimbrel
