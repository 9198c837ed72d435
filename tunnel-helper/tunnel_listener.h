#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tunnel-helper/peer_verifier.h"
#include "tunnel-helper/stop_signal.h"
#include "tunnel-helper/tunnel_session.h"
#include "tunnel-helper/unique_fd.h"

namespace quil::helper {

class HelperConnection;
class QuilHelperIdentity;

struct ListenerSettings {
    std::filesystem::path socketPath;
    std::shared_ptr<const QuilHelperIdentity> identity;
    // Called for each accepted client.
    std::function<SessionEnvironment()> sessionEnvironment;
};

// The helper's service: a Unix socket with one client slot. A client is accepted only if it
// does not run as root, runs code signed by the helper's own team as the app, and the slot is
// free. The slot is freed only once the client's session has cleaned up after it.
class TunnelListener : public std::enable_shared_from_this<TunnelListener> {
public:
    static std::shared_ptr<TunnelListener> create(ListenerSettings settings);
    ~TunnelListener();
    TunnelListener(const TunnelListener&) = delete;
    TunnelListener& operator=(const TunnelListener&) = delete;

    // Binds the socket (replacing a stale one) and starts accepting; throws std::system_error.
    void resume();

private:
    explicit TunnelListener(ListenerSettings settings);

    void acceptLoop();
    bool shouldAcceptNewConnection(UniqueFd& socket);
    void sessionInvalidated(const std::shared_ptr<TunnelSession>& session);

    ListenerSettings m_settings;
    PeerVerifier m_peers;
    UniqueFd m_socket;
    StopSignal m_stop;
    std::thread m_acceptThread;

    std::mutex m_lock;  // guards the slot below
    std::shared_ptr<TunnelSession> m_active;
    std::shared_ptr<HelperConnection> m_activeConnection;
};

}  // namespace quil::helper
