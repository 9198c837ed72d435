#include "tests/support/full_backlog_listener.h"

#include "tests/support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quil::test {

FullBacklogListener::FullBacklogListener() {
    // With a backlog of 0 the kernel queues one connection; the filler takes it, and later SYNs
    // are dropped while nobody accepts.
    const auto listening = listenOnLoopback(0);
    m_listener = listening.socket;
    m_port = listening.port;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_filler < 0 || ::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("full backlog listener: cannot fill the queue");
    }
}

FullBacklogListener::~FullBacklogListener() {
    ::close(m_filler);
    ::close(m_listener);
}

}  // namespace quil::test
