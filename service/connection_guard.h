#pragma once

#include "service/service_clock.h"

#include <openssl/types.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace httplib {
class Request;
}

namespace quil::service {

// Holds the listener's connections to their shares: how many one local user holds at once, how
// long a request may take to arrive and how many bytes may arrive. It hears of a connection from
// the TLS layer when its handshake starts, before a byte of it is read, so an idle socket that
// never speaks TLS is seen too; it forgets it when the TLS session is freed, which the library
// does before it closes the socket. A watchdog thread ends a connection whose request is overdue
// by shutting its socket down, which wakes the read it is blocked in: a per-read time limit
// alone never ends a client that keeps sending a byte now and then.
class ConnectionGuard {
public:
    struct Limits {
        // Connections one local user may hold at once, whatever they are doing.
        std::size_t perUser;
        // From the start of the handshake to the head parsed, and to the whole request read.
        std::chrono::milliseconds headTime;
        std::chrono::milliseconds requestTime;
        // Bytes on the wire (TLS records whole) until the head is parsed, and in all.
        std::size_t headShare;
        std::size_t requestShare;
    };
    // What the guard keeps of one connection; opaque outside it.
    struct Connection;

    ConnectionGuard(const ServiceClock& clock, Limits limits);
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // Guards the sessions `context` makes from now on; before the listener starts.
    void guard(SSL_CTX* context);
    // The whole request's share, once the routes' body caps are known; before the listener starts.
    void setRequestShare(std::size_t bytes) { m_limits.requestShare = bytes; }
    // Refuses new connections and cuts those still reading their request, so that the listener's
    // queue drains at once; answers under way go on.
    void stop();

    // Connections held now, cut ones that have not ended yet left out.
    std::size_t held() const;

    // The steps of a request, told from the listener's threads.
    static void headRead(const httplib::Request& request);
    static void requestRead(const httplib::Request& request);
    // The local user at the other end of the request's connection, when known.
    static std::optional<uid_t> peerUser(const httplib::Request& request);
    // Whether the head of the connection the calling thread serves passed its share, for the
    // answer made after its reading ended.
    static bool servingHeadTooLarge();

private:
    // The session's connection, kept on it with `onFree` as its release.
    static int connectionIndex();
    static Connection* of(const httplib::Request& request);
    static void onInfo(const SSL* ssl, int where, int result);
    static void onRecord(int writing, int version, int contentType, const void* data,
                         std::size_t length, SSL* ssl, void* unused);
    static void onFree(void* parent, void* pointer, CRYPTO_EX_DATA* data, int index, long argument,
                       void* extra);

    void admit(SSL* ssl);
    void forget(const Connection* connection);
    // Ends the connection; under m_mutex.
    void cut(Connection& connection);
    bool isLive(const Connection& connection) const;
    std::size_t heldBy(const std::optional<uid_t>& user) const;
    bool isOverdue(const Connection& connection, ServiceInstant now) const;
    void watch();

    const ServiceClock& m_clock;
    Limits m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // In the order they came.
    std::vector<std::unique_ptr<Connection>> m_connections;
    bool m_stopping = false;
    std::thread m_watchdog;
};

}  // namespace quil::service
