#pragma once

namespace quil::test {

// A TCP socket listening on 127.0.0.1 at a port the system picked. Throws when it cannot.
struct LoopbackSocket {
    int socket = -1;
    int port = 0;
};
LoopbackSocket listenOnLoopback(int backlog);

// A loopback port where nothing listens any more: connecting to it is refused at once.
int closedLoopbackPort();

}  // namespace quil::test
