#pragma once

#include <nlohmann/json.hpp>

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quil::host {

// The endpoint of a probe session's leaf and how its answer is checked.
struct ProbeLeaf {
    enum class Check { tcp, tls, udp };

    std::string type;
    std::string server;
    std::uint16_t port = 0;
    Check check = Check::tcp;
    // The name a TLS check sends and verifies (the server when the leaf names none).
    std::string serverName;

    // A leaf object of type "vless", "shadowsocks", "hysteria2" or "awg" with a server text and
    // a port from 1 to 65535; none for anything else.
    static std::optional<ProbeLeaf> fromJson(const nlohmann::ordered_json& leaf);
};

// One probe session's proxy: an HTTP CONNECT proxy on 127.0.0.1 wanting Basic "probe" and the
// session's password. The stand-in core carries no traffic, so the proxy cannot send through the
// leaf: every CONNECT first checks that the leaf's endpoint answers (502 when it does not), then
// connects to the target directly (from the path's source address when one is given) and relays.
// Runs on threads of its own with plain sockets; at most `kMostConnections` at once, the rest are
// closed unanswered. Nothing it reads is ever run or logged.
class ProbeProxy {
public:
    static constexpr std::size_t kMostConnections = 8;
    static constexpr int kConnectLimitMs = 3000;
    static constexpr int kRefusalWaitMs = 1000;
    // A request head larger than this, or slower than the limit, ends its connection.
    static constexpr std::size_t kMostHeadBytes = 8192;
    static constexpr int kHeadLimitMs = 10000;

    struct Setup {
        std::uint16_t port = 0;
        std::string password;
        ProbeLeaf leaf;
        // The IPv4 address the direct connections leave from; empty: the system's choice.
        std::string sourceAddress;
        // Trusted beside the system's roots in a TLS check (the service's extra authority).
        QByteArray extraCaPem;
        // Reaching the leaf (its TLS answer included) or a target, in real time.
        std::chrono::milliseconds connectLimit{kConnectLimitMs};
    };

    // Listens on 127.0.0.1 at the setup's port; the error number when it cannot.
    static std::expected<std::unique_ptr<ProbeProxy>, int> start(Setup setup);
    ~ProbeProxy();
    ProbeProxy(const ProbeProxy&) = delete;
    ProbeProxy& operator=(const ProbeProxy&) = delete;

    // Closes the port and every connection, and waits for their threads.
    void stop();

    struct Shared;

private:
    explicit ProbeProxy(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> m_shared;
    std::thread m_acceptor;
};

}  // namespace quil::host
