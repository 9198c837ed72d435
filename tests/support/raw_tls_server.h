#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quil::test {

class TestCertificates;

// A TLS server on 127.0.0.1 (port 0) that speaks no HTTP of its own, for clients whose exact
// bytes matter: it records everything each connection sent until the client closed, answers
// with fixed bytes once the request's header block ended, and notes the server name and the
// ALPN list the client offered. Connections are served one after another on the server's thread.
class RawTlsServer {
public:
    enum class Behaviour {
        reply,  // handshake, read the header block, answer, then read until the client closes
        replyAndClose,  // the same, but end the connection once the answer is written
        holdReply,      // handshake and read, but never answer
        noHandshake,    // accept and read raw bytes, never answering the client's hello
    };

    struct Connection {
        std::string received;  // every byte the client sent (application data after a handshake)
        bool handshakeDone = false;
        bool clientClosed = false;  // the client ended the connection
        bool finished = false;      // the server is done with it
        std::string serverName;     // SNI
        std::string offeredAlpn;    // the client's ALPN list in wire form
    };

    RawTlsServer(const TestCertificates& certificates, std::string reply,
                 Behaviour behaviour = Behaviour::reply);
    ~RawTlsServer();
    RawTlsServer(const RawTlsServer&) = delete;
    RawTlsServer& operator=(const RawTlsServer&) = delete;

    int port() const { return m_port; }
    // Connections accepted so far, finished or not.
    std::vector<Connection> connections() const;
    // Waits on this thread only (no event loop runs) until the first connection's client closed.
    bool waitForClientClose(std::chrono::milliseconds limit) const;
    // Waits on this thread only until the server is done with its first connection.
    bool waitForFinish(std::chrono::milliseconds limit) const;
    // Whether the first connection's client sent at least `bytes` bytes.
    bool hasReceived(std::size_t bytes) const;

private:
    void serve();
    void serveOne(int client);
    template <typename F>
    void update(F change);

    int m_listener = -1;
    int m_port = 0;
    int m_stop[2] = {-1, -1};
    std::string m_reply;
    Behaviour m_behaviour;
    void* m_context = nullptr;  // SSL_CTX
    int m_client = -1;          // guarded by m_mutex
    bool m_stopping = false;    // guarded by m_mutex
    std::thread m_thread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Connection> m_connections;
};

}  // namespace quil::test
