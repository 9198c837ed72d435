#include "tunnel-helper/tunnel_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "tunnel-helper/helper_connection.h"
#include "tunnel-helper/quil_helper_identity.h"

namespace quil::helper {
namespace {

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::shared_ptr<TunnelListener> TunnelListener::create(ListenerSettings settings) {
    return std::shared_ptr<TunnelListener>(new TunnelListener(std::move(settings)));
}

TunnelListener::TunnelListener(ListenerSettings settings)
    : m_settings(std::move(settings)), m_peers(*m_settings.identity) {}

TunnelListener::~TunnelListener() {
    if (m_acceptThread.joinable()) {
        m_stop.raise();
        m_acceptThread.join();
    }
    std::shared_ptr<HelperConnection> connection;
    {
        std::lock_guard lock(m_lock);
        connection = m_activeConnection;
    }
    if (connection) {
        connection->close();
    }
}

void TunnelListener::resume() {
    const auto& path = m_settings.socketPath;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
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
    if (::bind(m_socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throwErrno("bind");
    }
    // Anyone may connect; the peer checks decide who is served.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(m_socket.get(), 8) != 0) {
        throwErrno("listen");
    }
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

void TunnelListener::acceptLoop() {
    while (m_stop.waitReadable(m_socket.get())) {
        UniqueFd client(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.valid()) {
            // A refused client's socket is closed here; nothing else is kept of it.
            shouldAcceptNewConnection(client);
        }
    }
}

bool TunnelListener::shouldAcceptNewConnection(UniqueFd& socket) {
    std::string requirement;
    try {
        requirement = m_settings.identity->requirement(QuilHelperIdentity::kClientIdentifier);
    } catch (const std::exception&) {
        return false;
    }
    const auto peer = PeerVerifier::credentials(socket.get());
    if (!peer || peer->uid == 0 || !m_peers.satisfies(*peer, requirement)) {
        return false;
    }
    std::lock_guard lock(m_lock);
    if (m_activeConnection) {
        return false;
    }
    auto connection = std::make_shared<HelperConnection>(std::move(socket));
    std::weak_ptr<HelperConnection> weakConnection = connection;
    auto session = TunnelSession::create(m_settings.sessionEnvironment(),
                                         [weakConnection](const std::string& sessionId) {
                                             if (auto client = weakConnection.lock()) {
                                                 client->workerExited(sessionId);
                                             }
                                         });
    m_active = session;
    m_activeConnection = connection;
    std::weak_ptr<TunnelListener> weakListener = weak_from_this();
    std::weak_ptr<TunnelSession> weakSession = session;
    connection->resume(session, [weakListener, weakSession] {
        auto invalidated = weakSession.lock();
        if (!invalidated) {
            return;
        }
        invalidated->invalidate([weakListener, weakSession](bool clean) {
            auto listener = weakListener.lock();
            if (clean && listener) {
                listener->sessionInvalidated(weakSession.lock());
            }
        });
    });
    return true;
}

void TunnelListener::sessionInvalidated(const std::shared_ptr<TunnelSession>& session) {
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
}

}  // namespace quil::helper
