#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tunnel-helper/unique_fd.h"

namespace quil::helper {

struct HelperRequest;
class TunnelSession;

// One accepted client: reads its frames on a thread of its own, hands each call to the
// session and writes the replies back. The end of the stream, a read error or a frame that is
// not a call invalidates the connection. Owned by the listener's slot; its reader thread keeps
// it alive until the stream has ended.
class HelperConnection : public std::enable_shared_from_this<HelperConnection> {
public:
    explicit HelperConnection(UniqueFd socket) : m_socket(std::move(socket)) {}

    // `onInvalidated` runs once, on the reader thread, after the last frame was handled.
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
    std::mutex m_writeMutex;
    std::shared_ptr<TunnelSession> m_session;
    std::function<void()> m_onInvalidated;
};

}  // namespace quil::helper
