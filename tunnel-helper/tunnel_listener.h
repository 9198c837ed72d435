#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tunnel-helper/helper_connection.h"
#include "tunnel-helper/peer_verifier.h"
#include "tunnel-helper/shared/helper_wire.h"
#include "tunnel-helper/stop_signal.h"
#include "tunnel-helper/tunnel_session.h"
#include "tunnel-helper/unique_fd.h"

namespace quil::helper {

class QuilHelperIdentity;

struct ListenerSettings {
    std::filesystem::path socketPath;
    std::shared_ptr<const QuilHelperIdentity> identity;
    // Called for each accepted client.
    std::function<SessionEnvironment()> sessionEnvironment;
    PeerPolicy peerPolicy;
    // A client whose check has not ended by then is refused. Checks run beside each other, so a
    // slow one never delays another connection. The check reads the client's executable (up to
    // 64 MiB) and its mappings; that takes well under a second even from a cold disk on a machine
    // busy at three times its cores, so 5 s refuses only a check that is stuck.
    std::chrono::milliseconds checkLimit{helper_wire::kClientCheckLimit};
    // A checked client that has not sent its first call by then is dropped. The app writes its
    // first call as soon as the ready notice is read, so it needs only to be scheduled once; the
    // limit is generous because a loaded machine may be slow to do so, and a connection waiting
    // for its first call holds no slot, only one of its user's places below.
    std::chrono::milliseconds firstCallLimit{5000};
    // Connections of one user not yet served at once: checks running (those past their limit
    // included) and checked clients that have not sent their first call. More connections of
    // that user are refused until one ends.
    int maxChecksPerUser = 4;
};

// The helper's service: a Unix socket with one client slot. A client is accepted only if it
// does not run as root and runs code signed by the helper's own team as the app that nothing
// could have changed since; each of its frames must then come from that very process. Its first
// call takes the slot, if the slot is free: a connection that sends nothing never holds it. A
// client whose first call finds the slot taken is told so (the busy notice) before its connection
// ends; every other refusal tells a client nothing. The slot is freed only once the client's
// session has cleaned up after it.
class TunnelListener : public std::enable_shared_from_this<TunnelListener> {
public:
    static std::shared_ptr<TunnelListener> create(ListenerSettings settings);
    ~TunnelListener();
    TunnelListener(const TunnelListener&) = delete;
    TunnelListener& operator=(const TunnelListener&) = delete;

    // Binds the socket (replacing a stale one); clients that connect from then on wait until
    // `resume`. Throws std::system_error.
    void listen();
    // Starts accepting, after binding the socket unless `listen` did; throws std::system_error.
    void resume();
    // Stops accepting, removes the socket and ends the client's connection; waits up to `limit`
    // for its session to clean up. Whether it did.
    bool stop(std::chrono::milliseconds limit);

private:
    struct PendingCheck {
        UniqueFd socket;
        uid_t uid = 0;
        std::chrono::steady_clock::time_point deadline;
    };

    explicit TunnelListener(ListenerSettings settings);

    void acceptLoop();
    void admit(UniqueFd socket);
    void expireChecks();
    void checkEnded(std::uint64_t id, const PeerCredentials& peer,
                    std::expected<VerifiedPeer, std::string> result);
    void accept(UniqueFd socket, VerifiedPeer peer);
    HelperConnection::Claim claimSlot(const std::shared_ptr<HelperConnection>& connection,
                                      const VerifiedPeer& peer);
    void connectionEnded(const std::shared_ptr<HelperConnection>& connection);
    void sessionInvalidated(const std::shared_ptr<TunnelSession>& session);
    // Under m_lock.
    void releasePlace(uid_t uid);
    void stopAccepting();
    void closeConnections();

    ListenerSettings m_settings;
    UniqueFd m_socket;
    std::optional<FileIdentity> m_socketFile;
    StopSignal m_stop;
    std::thread m_acceptThread;

    std::mutex m_lock;  // guards everything below
    std::condition_variable m_slotFreed;
    std::uint64_t m_nextCheck = 0;
    std::map<std::uint64_t, PendingCheck> m_pending;
    // Per user: connections whose check runs or who have not sent their first call.
    std::map<uid_t, int> m_unserved;
    // Checked clients that have not sent their first call yet, with their users.
    std::map<const HelperConnection*, std::pair<std::weak_ptr<HelperConnection>, uid_t>> m_waiting;
    bool m_stopping = false;
    std::shared_ptr<TunnelSession> m_active;
    std::shared_ptr<HelperConnection> m_activeConnection;
};

}  // namespace quil::helper
