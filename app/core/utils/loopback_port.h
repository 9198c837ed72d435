#pragma once

namespace quil {

// A TCP port on 127.0.0.1 that the system had free a moment ago. The socket that found it is
// closed again at once, so nothing holds the port until whoever it is handed to binds it.
// Throws SocketException when no socket can be bound.
int freeLoopbackPort();

}  // namespace quil
