#pragma once

#include <sys/types.h>

#include <optional>

namespace quil::service::peer_user {

// The local user whose socket is the other end of the loopback TCP connection `socket`, as the
// kernel's socket tables (/proc/net/tcp and tcp6) list it; none when the other end is gone, is
// not on this machine or the tables cannot be read. The service listens on 127.0.0.1 only, so
// every client it answers is a local user's socket.
std::optional<uid_t> of(int socket);

}  // namespace quil::service::peer_user
