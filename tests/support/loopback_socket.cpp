#include "tests/support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quil::test {

LoopbackSocket listenOnLoopback(int backlog, int port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then overwrites the address with the real port,
    // which is what gets returned.
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        throw std::runtime_error("cannot listen on loopback");
    }
    return {listener, ntohs(address.sin_port)};
}

// Binding first makes the kernel name a port that was free; closing the listener leaves nothing to
// accept there.
int closedLoopbackPort() {
    const auto listening = listenOnLoopback(1);
    ::close(listening.socket);
    return listening.port;
}

}  // namespace quil::test
