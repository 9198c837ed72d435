#pragma once

#include <sys/socket.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tunnel-helper/unique_fd.h"

namespace quil::helper {

struct HelperRequest;
class TunnelSession;

// One checked client: reads its frames on a thread of its own, hands each call to the session
// and writes the replies back. It has a session only once its first call came from the checked
// process itself: a checked connection proves nothing until then (the process that connected
// may have become the app only to hold the connection). The end of the stream, a read error, a
// frame that is not a call, bytes from a sender the check refuses, no session to be had or no
// first call in time end the connection. Its reader thread keeps it alive until then.
class HelperConnection : public std::enable_shared_from_this<HelperConnection> {
public:
    // Why bytes that the kernel says `sender` sent may not be served, or none.
    using SenderCheck = std::function<std::optional<std::string>(const ucred& sender)>;

    // Why a client's first call gets no session. Only a taken slot is told to the client (the
    // busy notice): its app can then say that another app uses the helper, and wait for it.
    enum class Refusal { slotTaken, helperStopping };
    using Claim = std::expected<std::shared_ptr<TunnelSession>, Refusal>;

    // How long the client has for its first call after the ready notice, and the session that
    // serves it from then on: `claim` runs once, on the reader thread, with the first call in
    // hand, and gives a session or why there is none for this client.
    struct Admission {
        std::chrono::milliseconds firstCallLimit;
        std::function<Claim()> claim;
    };

    // The socket must have SO_PASSCRED set, so that every read carries its sender.
    HelperConnection(UniqueFd socket, SenderCheck senderCheck)
        : m_socket(std::move(socket)), m_senderCheck(std::move(senderCheck)) {}

    // Sends the ready notice, then serves. `onEnded` runs once, on the reader thread, after the
    // last frame was handled, whether or not a session was claimed.
    void resume(Admission admission, std::function<void()> onEnded);
    // The one-way notice that the session's worker ended. A client that has gone is ignored.
    void workerExited(const std::string& sessionId);
    // Ends the stream from the helper's side, which invalidates the connection.
    void close();

private:
    void serve();
    // Whether to go on reading.
    bool handle(const std::string& frame);
    void dispatch(const HelperRequest& request);
    void send(const std::string& frame);

    UniqueFd m_socket;
    SenderCheck m_senderCheck;
    std::mutex m_writeMutex;
    Admission m_admission;
    std::shared_ptr<TunnelSession> m_session;
    std::function<void()> m_onEnded;
};

}  // namespace quil::helper
