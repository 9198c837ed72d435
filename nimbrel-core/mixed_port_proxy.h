#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace nimbrel {

// The core's local mixed port, reduced to what the app uses it for: an HTTP CONNECT proxy on
// 127.0.0.1 that opens the requested connection directly (no tunnel) and relays bytes both
// ways. Other requests are answered 405. Counts the bytes it relays for the statistics.
class MixedPortProxy {
public:
    MixedPortProxy() = default;
    ~MixedPortProxy();
    MixedPortProxy(const MixedPortProxy&) = delete;
    MixedPortProxy& operator=(const MixedPortProxy&) = delete;

    // Port 0 picks a free port; the bound port is answered.
    [[nodiscard]] std::expected<int, std::string> start(int port);
    // Closes the listener and every relayed connection and waits for their threads.
    void stop();

    bool isRunning() const { return m_listenFd >= 0; }
    int port() const { return m_port; }
    std::int64_t uplinkTotal() const { return m_uplink.load(); }
    std::int64_t downlinkTotal() const { return m_downlink.load(); }
    std::int32_t openConnections() const { return m_open.load(); }

private:
    void acceptLoop();
    void serve(int client);
    void relay(int client, int remote);
    bool track(int fd);
    void untrack(int fd);

    int m_listenFd = -1;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::int64_t> m_uplink{0};
    std::atomic<std::int64_t> m_downlink{0};
    std::atomic<std::int32_t> m_open{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::list<int> m_fds;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reapFinished();

    std::list<Worker> m_workers;
};

}  // namespace nimbrel
