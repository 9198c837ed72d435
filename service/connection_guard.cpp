#include "service/connection_guard.h"

#include "service/peer_user.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>

namespace quil::service {

struct ConnectionGuard::Connection {
    enum class Phase { head, body, answer };

    ConnectionGuard* guard = nullptr;
    int socket = -1;
    std::optional<uid_t> user;
    ServiceInstant started;
    std::atomic<Phase> phase = Phase::head;
    // Its head passed the head's share.
    std::atomic<bool> headTooLarge = false;
    // What it sent so far; only its own thread counts.
    std::size_t seen = 0;
    // Shut by the guard; under its mutex.
    bool shut = false;
};

namespace {

// How often the watchdog reads the clock while connections are held: an overdue request is cut
// at most this long after its time is up.
constexpr std::chrono::milliseconds kWatchInterval{100};

// The connection this listener thread serves, from its handshake until its session is freed.
thread_local const ConnectionGuard::Connection* t_serving = nullptr;

int guardIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

ConnectionGuard::ConnectionGuard(const ServiceClock& clock, Limits limits)
    : m_clock(clock), m_limits(limits), m_watchdog([this]() { watch(); }) {}

ConnectionGuard::~ConnectionGuard() {
    stop();
    m_watchdog.join();
}

void ConnectionGuard::guard(SSL_CTX* context) {
    SSL_CTX_set_ex_data(context, guardIndex(), this);
    SSL_CTX_set_info_callback(context, &ConnectionGuard::onInfo);
    SSL_CTX_set_msg_callback(context, &ConnectionGuard::onRecord);
}

void ConnectionGuard::stop() {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    for (auto& connection : m_connections) {
        if (isLive(*connection) && connection->phase != Connection::Phase::answer) {
            cut(*connection);
        }
    }
    m_changed.notify_all();
}

std::size_t ConnectionGuard::held() const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::ranges::count_if(
        m_connections, [&](const auto& connection) { return isLive(*connection); }));
}

void ConnectionGuard::headRead(const httplib::Request& request) {
    if (Connection* connection = of(request)) {
        connection->phase = Connection::Phase::body;
    }
}

void ConnectionGuard::requestRead(const httplib::Request& request) {
    if (Connection* connection = of(request)) {
        connection->phase = Connection::Phase::answer;
    }
}

std::optional<uid_t> ConnectionGuard::peerUser(const httplib::Request& request) {
    const Connection* connection = of(request);
    return connection != nullptr ? connection->user : std::nullopt;
}

bool ConnectionGuard::servingHeadTooLarge() {
    return t_serving != nullptr && t_serving->headTooLarge;
}

int ConnectionGuard::connectionIndex() {
    static const int index =
        SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &ConnectionGuard::onFree);
    return index;
}

ConnectionGuard::Connection* ConnectionGuard::of(const httplib::Request& request) {
    return request.ssl != nullptr
               ? static_cast<Connection*>(SSL_get_ex_data(request.ssl, connectionIndex()))
               : nullptr;
}

void ConnectionGuard::onInfo(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_START) == 0) {
        return;
    }
    if (auto* guard = static_cast<ConnectionGuard*>(
            SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), guardIndex()))) {
        // The callback is handed the session it runs for, which the library lets it change.
        guard->admit(const_cast<SSL*>(ssl));
    }
}

// Records are counted whole as they arrive, before they are decrypted. Past the connection's
// share its reading ends as if the client had closed: the library reads request lines, header
// lines and chunk-size lines whole, however long, so only a cap below it bounds what they hold.
void ConnectionGuard::onRecord(int writing, int, int contentType, const void* data,
                               std::size_t length, SSL* ssl, void*) {
    if (writing != 0 || contentType != SSL3_RT_HEADER || length < SSL3_RT_HEADER_LENGTH) {
        return;
    }
    auto* connection = static_cast<Connection*>(SSL_get_ex_data(ssl, connectionIndex()));
    if (connection == nullptr) {
        return;
    }
    const auto* header = static_cast<const unsigned char*>(data);
    const std::size_t record = SSL3_RT_HEADER_LENGTH + ((std::size_t{header[3]} << 8) | header[4]);
    connection->seen += record;
    const bool inHead = connection->phase == Connection::Phase::head;
    const ConnectionGuard& guard = *connection->guard;
    if (connection->seen <= (inHead ? guard.m_limits.headShare : guard.m_limits.requestShare)) {
        return;
    }
    if (inHead) {
        connection->headTooLarge = true;
    }
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
}

void ConnectionGuard::onFree(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
    if (const auto* connection = static_cast<const Connection*>(pointer)) {
        connection->guard->forget(connection);
    }
}

void ConnectionGuard::admit(SSL* ssl) {
    // A second handshake on one session (a renegotiation) is still the same connection.
    if (SSL_get_ex_data(ssl, connectionIndex()) != nullptr) {
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->guard = this;
    connection->socket = SSL_get_fd(ssl);
    connection->user = peer_user::of(connection->socket);
    connection->started = m_clock.steadyNow();
    Connection& added = *connection;
    std::lock_guard lock(m_mutex);
    if (SSL_set_ex_data(ssl, connectionIndex(), &added) != 1) {
        // Never forgotten, so never held: refused.
        ::shutdown(added.socket, SHUT_RDWR);
        return;
    }
    t_serving = &added;
    if (m_stopping) {
        cut(added);
    } else if (heldBy(added.user) >= m_limits.perUser) {
        // A user's newest connection goes before its oldest one that is still being read (slow
        // or idle); when every one of them is being answered, the newcomer is refused.
        const auto oldest = std::ranges::find_if(m_connections, [&](const auto& held) {
            return isLive(*held) && held->user == added.user &&
                   held->phase != Connection::Phase::answer;
        });
        cut(oldest != m_connections.end() ? **oldest : added);
    }
    m_connections.push_back(std::move(connection));
    m_changed.notify_all();
}

void ConnectionGuard::forget(const Connection* connection) {
    std::lock_guard lock(m_mutex);
    if (t_serving == connection) {
        t_serving = nullptr;
    }
    std::erase_if(m_connections, [&](const auto& held) { return held.get() == connection; });
}

void ConnectionGuard::cut(Connection& connection) {
    connection.shut = true;
    // The socket is still open: the library closes it only after the session is freed, which
    // waits for this mutex. Shut both ways: a blocked read wakes to an end of input, and the
    // library writes nothing to a socket whose input has ended, so the client gets no answer.
    ::shutdown(connection.socket, SHUT_RDWR);
}

bool ConnectionGuard::isLive(const Connection& connection) const {
    return !connection.shut;
}

std::size_t ConnectionGuard::heldBy(const std::optional<uid_t>& user) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        m_connections, [&](const auto& held) { return isLive(*held) && held->user == user; }));
}

bool ConnectionGuard::isOverdue(const Connection& connection, ServiceInstant now) const {
    const auto phase = connection.phase.load();
    const auto age = now - connection.started;
    return (phase == Connection::Phase::head && age >= m_limits.headTime) ||
           (phase != Connection::Phase::answer && age >= m_limits.requestTime);
}

void ConnectionGuard::watch() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_connections.empty()) {
            m_changed.wait(lock);
            continue;
        }
        m_changed.wait_for(lock, kWatchInterval);
        const ServiceInstant now = m_clock.steadyNow();
        for (auto& connection : m_connections) {
            if (isLive(*connection) && isOverdue(*connection, now)) {
                cut(*connection);
            }
        }
    }
}

}  // namespace quil::service
