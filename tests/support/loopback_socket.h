#pragma once

namespace quil::test {

// A TCP socket listening on 127.0.0.1 at `port`, or at a port the system picked when it is 0.
// Throws when it cannot.
struct LoopbackSocket {
    int socket = -1;
    int port = 0;
};
LoopbackSocket listenOnLoopback(int backlog, int port = 0);

// A loopback port where nothing listens any more: connecting to it is refused at once.
int closedLoopbackPort();

}  // namespace quil::test
