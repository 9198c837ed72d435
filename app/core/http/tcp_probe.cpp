/*
 * Probes a TCP port by opening a connection and throwing it away. canConnect turns the literal
 * address into a socket address, starts a non-blocking connect, and answers directly when that
 * succeeds or fails at once. Otherwise PendingConnect waits for the socket to become writable or
 * for the scheduler's timer, and the coroutine frame owns it until the answer is in.
 */
#include "app/core/http/tcp_probe.h"

#include "app/core/async/shared_future.h"

#include <QObject>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quil {

namespace {

// One non-blocking connect watched by a socket notifier and bounded by a scheduler timer.
// Whichever ends first settles the result; the socket closes with this object.
class PendingConnect {
public:
    explicit PendingConnect(int socket) : m_socket(socket) {}
    ~PendingConnect() { ::close(m_socket); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    PendingConnect(const PendingConnect&) = delete;
    PendingConnect& operator=(const PendingConnect&) = delete;

    SharedFuture<bool> watch(Duration limit, Scheduler& scheduler) {
        m_notifier = std::make_unique<QSocketNotifier>(m_socket, QSocketNotifier::Write);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this]() {
            // A socket turns writable when the connect fails as well as when it succeeds; SO_ERROR
            // tells the two apart, zero meaning connected.
            int error = 0;
            socklen_t length = sizeof(error);
            ::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length);
            settle(error == 0);
        });
        m_timer = scheduler.singleShot(limit, [this]() { settle(false); });
        return m_result.future();
    }

private:
    void settle(bool open) {
        // Both sources are stopped before the result completes, so the loser of the race cannot
        // settle it again.
        m_notifier->setEnabled(false);
        m_timer.cancel();
        m_result.complete(open);
    }

    int m_socket;
    std::unique_ptr<QSocketNotifier> m_notifier;
    Timer m_timer;
    Completer<bool> m_result;
};

bool fillAddress(const QString& address, int port, sockaddr_storage& storage, socklen_t& length) {
    std::memset(&storage, 0, sizeof(storage));
    const QByteArray text = address.toLatin1();
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    // Only numeric literals parse, so a host name gives false; "::1" fails here and is taken by
    // the IPv6 attempt below.
    if (::inet_pton(AF_INET, text.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET6, text.constData(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

}  // namespace

QCoro::Task<bool> canConnect(QString address, int port, Duration limit, Scheduler& scheduler) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // The range is checked before the port is cast to 16 bits, where 65537 would wrap to 1.
    if (port < 1 || port > 65535 || !fillAddress(address, port, storage, length)) {
        co_return false;
    }
    const int socket = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        co_return false;
    }
    auto pending = std::make_unique<PendingConnect>(socket);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
        co_return true;
    }
    // EINPROGRESS means the connect goes on in the background; any other error is final.
    if (errno != EINPROGRESS) {
        co_return false;
    }
    co_return co_await pending->watch(limit, scheduler);
}

}  // namespace quil
