#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quil::test {

// A small HTTP proxy on 127.0.0.1 (on `port`, or on one the system picks) that only tunnels: it
// answers CONNECT host:port with 200 and relays bytes both ways, like the core's local mixed port.
// Anything else gets 405. It records each CONNECT target and the Basic credentials it was sent;
// once told to require credentials it answers 407 to a CONNECT without them. Every connection
// runs on a thread of its own, joined on destruction.
class TestConnectProxy {
public:
    explicit TestConnectProxy(int port = 0);
    ~TestConnectProxy();
    TestConnectProxy(const TestConnectProxy&) = delete;
    TestConnectProxy& operator=(const TestConnectProxy&) = delete;

    int port() const { return m_port; }
    std::vector<std::string> targets() const;
    // "user:password" of every CONNECT that carried Basic credentials, in order.
    std::vector<std::string> credentials() const;
    void requireCredentials(const std::string& user, const std::string& password);
    // Reaches `name` at `address` instead of resolving it, as the service's names are in tests.
    void mapHost(const std::string& name, const std::string& address);

private:
    void acceptLoop();
    void serve(int client);
    void relay(int client, int upstream);

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::vector<std::string> m_targets;
    std::vector<std::string> m_credentials;
    std::string m_required;  // "user:password", empty when anyone may connect
    std::map<std::string, std::string> m_hosts;
};

}  // namespace quil::test
