/*
 * Accepts clients on a Unix socket, checks who they are and gives one at a time a tunnel session.
 * The accept thread calls admit, which starts a detached check per connection; checkEnded passes
 * good ones to accept, where they wait for their first call, and claimSlot then makes the session.
 * The pending, waiting and active records and the per-user counts are shared between threads under
 * m_lock. When the active connection ends, its session is invalidated, and the slot frees only
 * after that reports clean. Connection and session callbacks hold weak references, so they do not
 * keep the listener alive.
 */
#include "tunnel-helper/tunnel_listener.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "tunnel-helper/helper_connection.h"
#include "tunnel-helper/helper_log.h"
#include "tunnel-helper/quil_helper_identity.h"

namespace quil::helper {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void refuse(const PeerCredentials& peer, const std::string& reason) {
    HelperLog::info("refused client process " + std::to_string(peer.pid) + " (user " +
                    std::to_string(peer.uid) + "): " + reason);
}

// Runs on a thread of its own per connection. It holds no part of the listener, so a check
// that never returns (a file system that never answers) keeps nothing but itself alive.
std::expected<VerifiedPeer, std::string> runCheck(const QuilHelperIdentity& identity,
                                                  const PeerPolicy& policy,
                                                  const PeerCredentials& peer) {
    // A failure to get the requirement becomes a refusal, because an exception that left this
    // thread would end the whole process.
    std::string requirement;
    try {
        requirement = identity.requirement(QuilHelperIdentity::kClientIdentifier);
    } catch (const std::exception&) {
        return std::unexpected(std::string("the helper's own signature is not usable"));
    }
    return PeerVerifier(identity, policy).verify(peer, requirement);
}

}  // namespace

// Callbacks use weak_from_this, which works only while a shared_ptr owns the object.
std::shared_ptr<TunnelListener> TunnelListener::create(ListenerSettings settings) {
    return std::shared_ptr<TunnelListener>(new TunnelListener(std::move(settings)));
}

TunnelListener::TunnelListener(ListenerSettings settings) : m_settings(std::move(settings)) {}

TunnelListener::~TunnelListener() {
    stopAccepting();
    closeConnections();
}

void TunnelListener::listen() {
    const auto& path = m_settings.socketPath;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The test is >= to leave room for the terminating zero that strcpy writes: with a sun_path of
    // 108 bytes, 107 characters fit and 108 do not.
    if (path.native().size() >= sizeof address.sun_path) {
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path");
    }
    std::strcpy(address.sun_path, path.c_str());
    // Only a socket left by an earlier run is replaced; any other file there is an error.
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
        ::unlink(path.c_str());
    }
    m_socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!m_socket.valid() || !m_stop.valid()) {
        throwErrno("socket");
    }
    // Accepted connections inherit it: every byte a client writes carries its writer.
    const int on = 1;
    if (::setsockopt(m_socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        throwErrno("SO_PASSCRED");
    }
    if (::bind(m_socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throwErrno("bind");
    }
    // Anyone may connect; the peer checks decide who is served.
    if (::chmod(path.c_str(), 0666) != 0 || ::lstat(path.c_str(), &status) != 0 ||
        ::listen(m_socket.get(), 16) != 0) {
        throwErrno("listen");
    }
    // Remembers the socket file by device and inode, so that stopAccepting can tell it from a
    // later file at the same path.
    m_socketFile = FileIdentity{status.st_dev, status.st_ino};
}

void TunnelListener::resume() {
    if (!m_socket.valid()) {
        listen();
    }
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

// Ends in a fixed order: no new clients, then no pending checks or new claims, then the open
// connections. The wait succeeds once the session slot is empty and gives false when the limit
// passes first, for example because the session did not invalidate cleanly.
bool TunnelListener::stop(std::chrono::milliseconds limit) {
    stopAccepting();
    {
        std::lock_guard lock(m_lock);
        // Set under the lock, so a claim either sees it and is refused or has already filled the
        // slot that closeConnections looks at next.
        m_stopping = true;
        m_pending.clear();
    }
    closeConnections();
    std::unique_lock lock(m_lock);
    return m_slotFreed.wait_for(lock, limit, [this] { return m_active == nullptr; });
}

void TunnelListener::closeConnections() {
    // Collects strong references under the lock and closes after releasing it: an ended connection
    // comes back through connectionEnded, which takes m_lock too.
    std::vector<std::shared_ptr<HelperConnection>> open;
    {
        std::lock_guard lock(m_lock);
        if (m_activeConnection) {
            open.push_back(m_activeConnection);
        }
        for (const auto& [key, waiting] : m_waiting) {
            if (auto connection = waiting.first.lock()) {
                open.push_back(std::move(connection));
            }
        }
    }
    for (const auto& connection : open) {
        connection->close();
    }
}

void TunnelListener::stopAccepting() {
    if (m_acceptThread.joinable()) {
        m_stop.raise();
        m_acceptThread.join();
    }
    if (!m_socket.valid()) {
        return;
    }
    m_socket.reset();
    // Another helper may own the path by now; only the socket this one made is removed.
    struct stat status {};
    const auto& path = m_settings.socketPath;
    if (m_socketFile && ::lstat(path.c_str(), &status) == 0 &&
        FileIdentity{status.st_dev, status.st_ino} == *m_socketFile) {
        ::unlink(path.c_str());
    }
}

void TunnelListener::acceptLoop() {
    for (;;) {
        int timeoutMs = -1;
        {
            std::lock_guard lock(m_lock);
            for (const auto& [id, pending] : m_pending) {
                // Rounds up, so that 0.4 ms left waits 1 ms instead of polling with 0 until the
                // deadline passes. A passed deadline is clamped to 0, because a negative timeout
                // means no limit; that value is kept for when no check is pending.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.deadline -
                                                                              Clock::now());
                const int ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
                timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
            }
        }
        const auto woke = m_stop.wait(m_socket.get(), timeoutMs);
        if (woke == StopSignal::Wait::stopped) {
            return;
        }
        // Runs on a timeout and on a new client alike, so steady arrivals cannot hold back the
        // deadlines.
        expireChecks();
        if (woke == StopSignal::Wait::readable) {
            UniqueFd client(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.valid()) {
                admit(std::move(client));
            }
        }
    }
}

void TunnelListener::admit(UniqueFd socket) {
    const auto peer = PeerVerifier::credentials(socket.get());
    if (!peer) {
        HelperLog::info("refused a client whose process cannot be named");
        return;
    }
    if (peer->uid == 0) {
        refuse(*peer, "runs as root");
        return;
    }
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        refuse(*peer, "its connection cannot carry credentials");
        return;
    }
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_lock);
        // Counts the connections this user has open without a first call; a place taken here must
        // be given back through releasePlace exactly once. With a limit of 4, a fifth unserved
        // connection is turned away.
        auto& unserved = m_unserved[peer->uid];
        if (unserved >= m_settings.maxChecksPerUser) {
            refuse(*peer, "too many of this user's connections are not served yet");
            return;
        }
        ++unserved;
        id = ++m_nextCheck;
        m_pending.emplace(id, PendingCheck{std::move(socket), peer->uid,
                                           Clock::now() + m_settings.checkLimit});
    }
    // The check reads files the client names; it runs beside the accept loop, never in it.
    std::thread([weak = weak_from_this(), identity = m_settings.identity,
                 policy = m_settings.peerPolicy, id, peer = *peer] {
        auto result = runCheck(*identity, policy, peer);
        if (auto self = weak.lock()) {
            self->checkEnded(id, peer, std::move(result));
        }
    }).detach();
}

void TunnelListener::expireChecks() {
    std::lock_guard lock(m_lock);
    const auto now = Clock::now();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->second.deadline <= now) {
            HelperLog::info("refused a client of user " + std::to_string(it->second.uid) +
                            ": its check took longer than " +
                            std::to_string(m_settings.checkLimit.count()) + " ms");
            // Dropping the entry drops the client's socket, but not its place in m_unserved: the
            // check thread still runs, and checkEnded gives the place back when it finishes. A
            // user's stuck checks thus keep counting against the limit.
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

// Runs on the check's thread. Whichever of this and expireChecks removes the pending entry first,
// under m_lock, decides what happens to the client.
void TunnelListener::checkEnded(std::uint64_t id, const PeerCredentials& peer,
                                std::expected<VerifiedPeer, std::string> result) {
    std::lock_guard lock(m_lock);
    const auto pending = m_pending.find(id);
    if (pending == m_pending.end()) {
        releasePlace(peer.uid);
        return;  // refused already when its time ran out
    }
    // The deadline can pass before the accept loop wakes to expire the entry, so it is tested here
    // too, ahead of the result: a check that passes late is still refused.
    const bool late = pending->second.deadline <= Clock::now();
    auto socket = std::move(pending->second.socket);
    m_pending.erase(pending);
    if (late) {
        refuse(peer, "its check took longer than " + std::to_string(m_settings.checkLimit.count()) +
                         " ms");
    } else if (!result) {
        refuse(peer, result.error());
    } else {
        // From here accept() answers for the user's place, so the release below must be skipped.
        accept(std::move(socket), std::move(*result));
        return;
    }
    releasePlace(peer.uid);
}

// Call with m_lock held, once per place counted in admit. Erasing at zero keeps the map from
// growing with users who have no unserved connection left.
void TunnelListener::releasePlace(uid_t uid) {
    if (--m_unserved[uid] == 0) {
        m_unserved.erase(uid);
    }
}

// Under m_lock. The client keeps its place among its user's unserved connections until its
// first call or its end.
void TunnelListener::accept(UniqueFd socket, VerifiedPeer peer) {
    const PeerCredentials credentials{peer.pid, peer.uid};
    // Bytes that arrived before the check ended may have been written before the process ran
    // the code the check saw (an unsigned program that writes, then execs the app).
    int queued = 0;
    if (::ioctl(socket.get(), FIONREAD, &queued) != 0 || queued != 0) {
        refuse(credentials, "it wrote before the ready notice");
        releasePlace(peer.uid);
        return;
    }
    auto connection = std::make_shared<HelperConnection>(
        std::move(socket), [peer, trust = m_settings.peerPolicy.trust](const ucred& sender) {
            return PeerVerifier::sender(peer, sender, trust);
        });
    // Keyed by address and held weakly, so this record does not keep the connection alive;
    // claimSlot or connectionEnded removes it.
    m_waiting.emplace(connection.get(), std::pair{std::weak_ptr(connection), peer.uid});
    HelperLog::info("checked client process " + std::to_string(peer.pid) + " (user " +
                    std::to_string(peer.uid) + "); waiting for its first call");
    std::weak_ptr<TunnelListener> weakListener = weak_from_this();
    std::weak_ptr<HelperConnection> weakConnection = connection;
    connection->resume(
        {m_settings.firstCallLimit,
         [weakListener, weakConnection, peer]() -> HelperConnection::Claim {
             auto listener = weakListener.lock();
             auto client = weakConnection.lock();
             if (!listener || !client) {
                 return std::unexpected(HelperConnection::Refusal::helperStopping);
             }
             return listener->claimSlot(client, peer);
         }},
        [weakListener, weakConnection] {
            auto listener = weakListener.lock();
            auto client = weakConnection.lock();
            if (listener && client) {
                listener->connectionEnded(client);
            }
        });
}

HelperConnection::Claim TunnelListener::claimSlot(const std::shared_ptr<HelperConnection>& connection,
                                                  const VerifiedPeer& peer) {
    const PeerCredentials credentials{peer.pid, peer.uid};
    std::lock_guard lock(m_lock);
    // The first call ends the unserved state whatever the answer, so the place is returned even
    // for a refused claim; connectionEnded then finds no waiting entry and cannot return it twice.
    if (m_waiting.erase(connection.get()) != 0) {
        releasePlace(peer.uid);
    }
    if (m_stopping) {
        refuse(credentials, "the helper is stopping");
        return std::unexpected(HelperConnection::Refusal::helperStopping);
    }
    // Stays set until sessionInvalidated, so a client that has gone still blocks the next one
    // while its session is being taken down.
    if (m_activeConnection) {
        refuse(credentials, "another client is connected");
        return std::unexpected(HelperConnection::Refusal::slotTaken);
    }
    std::weak_ptr<HelperConnection> weakConnection = connection;
    m_active = TunnelSession::create(m_settings.sessionEnvironment(),
                                     [weakConnection](const std::string& sessionId) {
                                         if (auto client = weakConnection.lock()) {
                                             client->workerExited(sessionId);
                                         }
                                     });
    m_activeConnection = connection;
    HelperLog::info("accepted client process " + std::to_string(peer.pid) + " (user " +
                    std::to_string(peer.uid) + ")");
    return m_active;
}

void TunnelListener::connectionEnded(const std::shared_ptr<HelperConnection>& connection) {
    std::shared_ptr<TunnelSession> session;
    {
        std::lock_guard lock(m_lock);
        if (const auto waiting = m_waiting.find(connection.get()); waiting != m_waiting.end()) {
            releasePlace(waiting->second.second);
            m_waiting.erase(waiting);
            return;
        }
        // A client refused by claimSlot is neither waiting nor active; its end must not take down
        // the active client's session.
        if (m_activeConnection != connection) {
            return;
        }
        session = m_active;
    }
    std::weak_ptr<TunnelListener> weakListener = weak_from_this();
    std::weak_ptr<TunnelSession> weakSession = session;
    // Called after m_lock is released, since the callback takes it in sessionInvalidated. An
    // unclean end leaves m_active set, so the slot stays taken and stop() waits out its limit.
    session->invalidate([weakListener, weakSession](bool clean) {
        auto listener = weakListener.lock();
        if (clean && listener) {
            listener->sessionInvalidated(weakSession.lock());
        }
    });
}

void TunnelListener::sessionInvalidated(const std::shared_ptr<TunnelSession>& session) {
    // Declared outside the locked block, so that if these are the last references, the session and
    // connection are destroyed without m_lock held.
    std::shared_ptr<TunnelSession> released;
    std::shared_ptr<HelperConnection> releasedConnection;
    {
        std::lock_guard lock(m_lock);
        if (m_active != session) {
            return;
        }
        released = std::move(m_active);
        releasedConnection = std::move(m_activeConnection);
        m_active.reset();
        m_activeConnection.reset();
    }
    m_slotFreed.notify_all();
}

}  // namespace quil::helper
