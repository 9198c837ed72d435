#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tunnel-helper/unique_fd.h"

namespace quil::helper {

struct HelperRequest;
class TunnelSession;

// One accepted client: reads its frames on a thread of its own, hands each call to the
// session and writes the replies back. The end of the stream, a read error, a frame that is
// not a call or bytes from a sender the check refuses invalidate the connection. Owned by the
// listener's slot; its reader thread keeps it alive until the stream has ended.
class HelperConnection : public std::enable_shared_from_this<HelperConnection> {
public:
    // Why bytes that the kernel says `sender` sent may not be served, or none.
    using SenderCheck = std::function<std::optional<std::string>(const ucred& sender)>;

    // The socket must have SO_PASSCRED set, so that every read carries its sender.
    HelperConnection(UniqueFd socket, SenderCheck senderCheck)
        : m_socket(std::move(socket)), m_senderCheck(std::move(senderCheck)) {}

    // Sends the ready notice, then serves. `onInvalidated` runs once, on the reader thread,
    // after the last frame was handled.
    void resume(std::shared_ptr<TunnelSession> session, std::function<void()> onInvalidated);
    // The one-way notice that the session's worker ended. A client that has gone is ignored.
    void workerExited(const std::string& sessionId);
    // Ends the stream from the helper's side, which invalidates the connection.
    void close();

private:
    void serve();
    void dispatch(const HelperRequest& request);
    void send(const std::string& frame);

    UniqueFd m_socket;
    SenderCheck m_senderCheck;
    std::mutex m_writeMutex;
    std::shared_ptr<TunnelSession> m_session;
    std::function<void()> m_onInvalidated;
};

}  // namespace quil::helper
