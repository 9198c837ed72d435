/*
 * Runs a blocking accept loop on one background thread, which takes loopback connections one at a
 * time and logs what each client sent. The constructor prepares the TLS context, listener and stop
 * pipe before it starts the thread; the destructor stops and joins the thread before it releases
 * them. The server thread edits the newest record through update(), which locks m_mutex and then
 * wakes waiters, while test threads read the records under the same mutex. The two waits and
 * hasReceived look at the first connection alone.
 */
#include "tests/support/raw_tls_server.h"

#include "tests/support/loopback_socket.h"
#include "tests/support/test_certificates.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace quil::test {

namespace {

// The ALPN list the client of the connection being served offered; only the server's thread
// touches it.
thread_local std::string t_offeredAlpn;

int recordAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
    // The list is kept as sent, each name behind a length byte: an offer of h2 and http/1.1 is
    // stored as 1 + 2 + 1 + 8 = 12 bytes.
    t_offeredAlpn.assign(reinterpret_cast<const char*>(in), inLength);
    // Static, because OpenSSL reads the chosen name through the returned pointer after this
    // callback has ended.
    static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
    *out = kHttp11;
    *outLength = sizeof(kHttp11);
    return SSL_TLSEXT_ERR_OK;
}

SSL_CTX* context(void* raw) {
    return static_cast<SSL_CTX*>(raw);
}

}  // namespace

RawTlsServer::RawTlsServer(const TestCertificates& certificates, std::string reply,
                           Behaviour behaviour)
    : m_reply(std::move(reply)), m_behaviour(behaviour) {
    // A client that leaves while the answer is written must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* made = SSL_CTX_new(TLS_server_method());
    if (made == nullptr || SSL_CTX_use_certificate(made, certificates.leaf()) != 1 ||
        SSL_CTX_use_PrivateKey(made, certificates.leafKey()) != 1) {
        // SSL_CTX_free accepts null, so this branch also covers a context that was never created.
        SSL_CTX_free(made);
        throw std::runtime_error("raw TLS server: cannot set up TLS");
    }
    SSL_CTX_set_alpn_select_cb(made, &recordAlpn, nullptr);
    m_context = made;
    const auto listening = listenOnLoopback(8);
    m_listener = listening.socket;
    m_port = listening.port;
    if (::pipe2(m_stop, O_CLOEXEC) != 0) {
        throw std::runtime_error("raw TLS server: cannot make the stop pipe");
    }
    // Started last, since serve() at once uses the context, the listener and the stop pipe.
    m_thread = std::thread([this]() { serve(); });
}

RawTlsServer::~RawTlsServer() {
    // The byte wakes a thread waiting in poll; the shutdown below wakes one blocked reading from a
    // client. The thread may be in either place, so both are needed.
    [[maybe_unused]] const auto written = ::write(m_stop[1], "x", 1);
    {
        // Under the lock, so a connection accepted just now either sees the stop or gets shut.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        if (m_client >= 0) {
            ::shutdown(m_client, SHUT_RDWR);
        }
    }
    // Joined before anything is closed, so the thread cannot poll or accept on a released
    // descriptor.
    m_thread.join();
    ::close(m_stop[0]);
    ::close(m_stop[1]);
    ::close(m_listener);
    SSL_CTX_free(context(m_context));
}

std::vector<RawTlsServer::Connection> RawTlsServer::connections() const {
    std::lock_guard lock(m_mutex);
    return m_connections;
}

bool RawTlsServer::waitForClientClose(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    // The predicate is tested before sleeping, so a close that happened earlier is not missed.
    // After a replyAndClose answer clientClosed stays false and this runs to its limit;
    // waitForFinish suits that case.
    return m_changed.wait_for(lock, limit, [this]() {
        return !m_connections.empty() && m_connections.front().clientClosed;
    });
}

bool RawTlsServer::waitForFinish(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(
        lock, limit, [this]() { return !m_connections.empty() && m_connections.front().finished; });
}

bool RawTlsServer::hasReceived(std::size_t bytes) const {
    std::lock_guard lock(m_mutex);
    return !m_connections.empty() && m_connections.front().received.size() >= bytes;
}

template <typename F>
void RawTlsServer::update(F change) {
    {
        std::lock_guard lock(m_mutex);
        // The last record belongs to the connection being served, because serve() adds one before
        // serveOne() and handles no two at once.
        change(m_connections.back());
    }
    m_changed.notify_all();
}

void RawTlsServer::serve() {
    while (true) {
        pollfd watched[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        // Waits without a timeout. The stop pipe is checked first, so a client still queued when
        // the stop arrives is not accepted.
        if (::poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN) != 0) {
            return;
        }
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) {
                ::close(client);
                return;
            }
            m_connections.emplace_back();
            m_client = client;
        }
        serveOne(client);
        update([](Connection& connection) { connection.finished = true; });
        // Forgetting and closing the descriptor under one lock keeps the destructor from shutting
        // down a number that was already closed and reused.
        std::lock_guard lock(m_mutex);
        m_client = -1;
        ::close(client);
    }
}

void RawTlsServer::serveOne(int client) {
    char buffer[4096];
    if (m_behaviour == Behaviour::noHandshake) {
        while (true) {
            const ssize_t read = ::recv(client, buffer, sizeof(buffer), 0);
            if (read <= 0) {
                update([](Connection& connection) { connection.clientClosed = true; });
                return;
            }
            update([&](Connection& connection) {
                connection.received.append(buffer, static_cast<std::size_t>(read));
            });
        }
    }
    SSL* tls = SSL_new(context(m_context));
    SSL_set_fd(tls, client);
    // The callback runs only when a client sends ALPN, so without this the previous connection's
    // list would be reported again.
    t_offeredAlpn.clear();
    if (SSL_accept(tls) != 1) {
        ERR_clear_error();
        SSL_free(tls);
        update([](Connection& connection) { connection.clientClosed = true; });
        return;
    }
    const char* name = SSL_get_servername(tls, TLSEXT_NAMETYPE_host_name);
    update([&](Connection& connection) {
        connection.handshakeDone = true;
        connection.serverName = name != nullptr ? name : "";
        connection.offeredAlpn = t_offeredAlpn;
    });
    const bool closeAfterAnswer = m_behaviour == Behaviour::replyAndClose;
    // Starting as true for holdReply keeps the answer branch below from ever being taken.
    bool answered = m_behaviour != Behaviour::reply && !closeAfterAnswer;
    std::string seen;
    while (true) {
        const int read = SSL_read(tls, buffer, sizeof(buffer));
        if (read <= 0) {
            break;
        }
        seen.append(buffer, static_cast<std::size_t>(read));
        update([&](Connection& connection) { connection.received = seen; });
        // Searches everything received so far, so a blank line split between two reads is still
        // found.
        if (!answered && seen.find("\r\n\r\n") != std::string::npos) {
            answered = true;
            SSL_write(tls, m_reply.data(), static_cast<int>(m_reply.size()));
            if (closeAfterAnswer) {
                SSL_shutdown(tls);
                ERR_clear_error();
                SSL_free(tls);
                return;
            }
        }
    }
    ERR_clear_error();
    // SSL_set_fd leaves the socket's ownership with the caller, so the descriptor stays open here
    // and serve() closes it.
    SSL_free(tls);
    update([](Connection& connection) { connection.clientClosed = true; });
}

}  // namespace quil::test
