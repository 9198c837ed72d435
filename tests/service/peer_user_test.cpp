#include "service/peer_user.h"

#include "tunnel-helper/unique_fd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace quil::service {
namespace {

using helper::UniqueFd;

// A connection to `listener` from a socket of `family` made while the thread's file-system user
// is `owner`, and the listener's end of it.
std::optional<uid_t> ownerSeenFor(int listener, int family, uid_t owner) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    const auto previous = static_cast<uid_t>(::setfsuid(owner));
    UniqueFd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setfsuid(previous);
    int connected = -1;
    if (family == AF_INET) {
        connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound);
    } else {
        sockaddr_in6 mapped{};
        mapped.sin6_family = AF_INET6;
        mapped.sin6_port = bound.sin_port;
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
        connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
    }
    EXPECT_EQ(connected, 0);
    UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    return peer_user::of(accepted.get());
}

// The service tells local users apart by the owner of the client's socket in the kernel's
// tables, whichever family the client's socket has.
TEST(PeerUserTest, TheOwnerOfTheClientsSocketIsFound) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);

    const uid_t self = ::geteuid();
    constexpr uid_t kNobody = 65534;
    const struct {
        const char* name;
        int family;
        uid_t owner;
    } cases[] = {
        {"an IPv4 socket", AF_INET, self},
        {"an IPv6 socket on the IPv4 address", AF_INET6, self},
        {"another user's IPv4 socket", AF_INET, kNobody},
        {"another user's IPv6 socket", AF_INET6, kNobody},
    };
    for (const auto& row : cases) {
        // Sockets of another owner can be made only with root's rights.
        if (row.owner == self || self == 0) {
            EXPECT_EQ(ownerSeenFor(listener.get(), row.family, row.owner), row.owner) << row.name;
        }
    }

    UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(peer_user::of(unconnected.get()), std::nullopt);
    EXPECT_EQ(peer_user::of(listener.get()), std::nullopt) << "a listener has no other end";
}

}  // namespace
}  // namespace quil::service
