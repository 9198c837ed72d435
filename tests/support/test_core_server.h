#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace grpc {
class Server;
}

namespace quil::test {

// A real gRPC server of the core API in this process, bound to 127.0.0.1 on a free port, in
// plain text or mutual TLS. It answers the way a healthy core would, with switches to hold unary
// calls until the caller gives up and to end or keep its streams open. Handlers run on gRPC's
// threads; every switch and observation is thread-safe.
class TestCoreServer {
public:
    struct MutualTls {
        std::string serverCertificatePem;
        std::string serverKeyPem;
        // The only client certificate the server accepts.
        std::string clientCertificatePem;
    };

    static std::unique_ptr<TestCoreServer> plainText();
    static std::unique_ptr<TestCoreServer> mutualTls(const MutualTls& tls);
    ~TestCoreServer();

    int port() const { return m_port; }

    // Unary calls wait until their caller cancels them or their deadline passes.
    void holdUnaryCalls(bool hold) { m_holdUnary = hold; }
    // Streams send this many items, then end (true) or stay open until cancelled (false).
    void setStreamItems(int count) { m_streamItems = count; }
    void endStreams(bool end) { m_endStreams = end; }
    // The next unary call fails with this status code and message.
    void failNextCall(int code, std::string message);

    std::vector<std::string> helloNames() const;
    // The "authorization" metadata of each call and stream in arrival order ("" when absent).
    std::vector<std::string> authorizations() const;
    std::optional<std::string> lastStartConfigPath() const;
    int openStreams() const { return m_openStreams; }
    // Streams that ended because the client cancelled them.
    int cancelledStreams() const { return m_cancelledStreams; }
    int deadlineExceededCalls() const { return m_cancelledUnary; }

    class Services;

private:
    TestCoreServer();

    std::unique_ptr<Services> m_services;
    std::unique_ptr<grpc::Server> m_server;
    int m_port = 0;

    mutable std::mutex m_mutex;
    std::vector<std::string> m_helloNames;
    std::vector<std::string> m_authorizations;
    std::optional<std::string> m_lastStartConfigPath;
    std::optional<std::pair<int, std::string>> m_nextFailure;
    std::atomic<bool> m_holdUnary{false};
    std::atomic<int> m_streamItems{2};
    std::atomic<bool> m_endStreams{true};
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_openStreams{0};
    std::atomic<int> m_cancelledStreams{0};
    std::atomic<int> m_cancelledUnary{0};
};

}  // namespace quil::test
