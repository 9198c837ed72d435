/*
 * Runs a loopback listener that tunnels HTTP CONNECT requests, with one acceptor thread and one
 * thread per client. A client's thread reads the request head, connects to the named target,
 * answers, and then copies bytes both ways until both directions end or one fails. The open
 * sockets and the workers are shared under m_mutex, while m_stopping and a wake pipe tell the
 * threads to finish. The listener's descriptors are set and cleared without a lock, so calls to
 * start and stop must not overlap.
 */
#include "nimbrel-core/mixed_port_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace nimbrel {
namespace {

// Checked before each read of up to 1024 bytes, so the buffer can reach 8191 + 1024 = 9215 bytes
// before readHead gives up.
constexpr std::size_t kLongestHead = 8192;
// Applies to each resolved address separately, not to the whole attempt.
constexpr int kConnectTimeoutMs = 10000;

// Repeats after short writes until everything is sent. Empty input succeeds without a call, which
// serve relies on when the client sent nothing after its head.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to the blank line that ends the request head; bytes after it are kept for relay.
bool readHead(int fd, std::string& head, std::string& rest) {
    std::string buffer;
    char chunk[1024];
    while (buffer.size() < kLongestHead) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        // The whole buffer is searched, not just the new chunk, because the four bytes of the
        // blank line may be split over two reads.
        if (const auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
            head = buffer.substr(0, end);
            rest = buffer.substr(end + 4);
            return true;
        }
    }
    return false;
}

// Tries the resolved addresses in order and returns the first that connects, as a blocking socket
// the caller must close, or -1.
int connectTo(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return -1;
    int connected = -1;
    for (auto* entry = found; entry != nullptr && connected < 0; entry = entry->ai_next) {
        const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                entry->ai_protocol);
        if (fd < 0)
            continue;
        // A non-blocking connect normally reports EINPROGRESS; that means the attempt is running,
        // not that it failed.
        if (::connect(fd, entry->ai_addr, entry->ai_addrlen) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            continue;
        }
        pollfd waiter{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // POLLOUT is reported for a failed attempt as well as for a successful one, so SO_ERROR
        // decides. Blocking mode is then restored because sendAll treats EAGAIN as a failure.
        if (::poll(&waiter, 1, kConnectTimeoutMs) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            connected = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    return connected;
}

// "CONNECT host:port HTTP/1.1" → host and port; IPv6 hosts come in brackets.
bool parseConnect(std::string_view head, std::string& host, std::string& port) {
    const auto lineEnd = head.find("\r\n");
    const auto line = head.substr(0, lineEnd);
    const auto firstSpace = line.find(' ');
    const auto lastSpace = line.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace)
        return false;
    const auto target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    // The last colon separates the port, since an IPv6 host has colons of its own: in "[::1]:443"
    // it is at index 5, which gives host "::1" and port "443".
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size())
        return false;
    auto hostPart = target.substr(0, colon);
    if (hostPart.starts_with('[') && hostPart.ends_with(']')) {
        hostPart = hostPart.substr(1, hostPart.size() - 2);
    }
    const auto portPart = target.substr(colon + 1);
    // At most five digits, and at least one by the check above, keep std::stoi from throwing; the
    // largest value it can see is 99999.
    if (hostPart.empty() || portPart.size() > 5 ||
        !std::ranges::all_of(portPart, [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    host = std::string(hostPart);
    port = std::string(portPart);
    const int number = std::stoi(port);
    // host and port are already written when the range check fails, so callers use them only after
    // a true result.
    return number >= 1 && number <= 65535;
}

}  // namespace

// The threads use this object, and destroying a joinable std::thread ends the process, so they are
// joined first.
MixedPortProxy::~MixedPortProxy() {
    stop();
}

std::expected<int, std::string> MixedPortProxy::start(int port) {
    // Starting again replaces the running listener. The byte totals are not reset and go on across
    // restarts.
    stop();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(std::string("mixed port socket: ") + std::strerror(errno));
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The error text is taken before close, which may overwrite errno.
        const std::string failure = std::string("mixed port: ") + std::strerror(errno);
        ::close(fd);
        return std::unexpected(failure);
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        ::close(fd);
        return std::unexpected("mixed port: no wake pipe");
    }
    m_listenFd = fd;
    m_wakeRead = wake[0];
    m_wakeWrite = wake[1];
    // getsockname has filled in the address as bound, so this is the real port even when 0 was
    // asked for.
    m_port = ntohs(address.sin_port);
    m_stopping = false;
    // The thread starts last because acceptLoop reads the descriptors and m_stopping set above.
    m_acceptor = std::thread([this] { acceptLoop(); });
    return m_port;
}

void MixedPortProxy::stop() {
    if (m_listenFd < 0)
        return;
    // The flag is set before the wake byte, so a thread that wakes up already sees it.
    m_stopping = true;
    const char wake = 1;
    (void)::write(m_wakeWrite, &wake, 1);
    // With the acceptor gone no new worker can appear, so the list taken below is complete.
    m_acceptor.join();
    std::list<Worker> workers;
    {
        std::lock_guard lock(m_mutex);
        // Shutdown wakes a thread blocked on the socket but leaves the descriptor open; its worker
        // still closes it through untrack.
        for (int fd : m_fds)
            ::shutdown(fd, SHUT_RDWR);
        workers = std::move(m_workers);
    }
    // Joined outside the lock because a worker that is ending takes m_mutex in untrack; holding it
    // here would deadlock.
    for (auto& worker : workers)
        worker.thread.join();
    ::close(m_listenFd);
    ::close(m_wakeRead);
    ::close(m_wakeWrite);
    m_listenFd = m_wakeRead = m_wakeWrite = -1;
    m_port = 0;
}

void MixedPortProxy::acceptLoop() {
    while (!m_stopping) {
        pollfd waiters[2] = {{m_listenFd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
        if (::poll(waiters, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake byte is left unread, since stop closes the pipe and start makes a new one.
        if (waiters[1].revents != 0)
            return;
        const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Called before the lock is taken because it locks the same non-recursive mutex itself.
        reapFinished();
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            ::close(client);
            return;
        }
        m_fds.push_back(client);
        // Shared by the list entry and the thread, so the flag stays valid for whichever of them
        // lasts longer.
        auto done = std::make_shared<std::atomic<bool>>(false);
        m_workers.push_back(Worker{std::thread([this, client, done] {
                                       serve(client);
                                       *done = true;
                                   }),
                                   done});
    }
}

// Ended threads wait in the list until the next client arrives or stop runs. They are joined
// outside the lock so that other workers can go on.
void MixedPortProxy::reapFinished() {
    std::list<Worker> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            // The successor is taken first because splice moves the node into the other list,
            // where a later increment would follow the wrong chain.
            const auto next = std::next(it);
            if (*it->done)
                finished.splice(finished.end(), m_workers, it);
            it = next;
        }
    }
    for (auto& worker : finished)
        worker.thread.join();
}

// False means that stopping has begun and the caller still owns fd. A socket added after stop has
// gone through m_fds would not be shut down, and its worker could block the join.
bool MixedPortProxy::track(int fd) {
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        return false;
    m_fds.push_back(fd);
    return true;
}

// Removal and close happen under one lock. Otherwise the system could reuse the number in between,
// and stop would shut down an unrelated socket.
void MixedPortProxy::untrack(int fd) {
    std::lock_guard lock(m_mutex);
    m_fds.remove(fd);
    ::close(fd);
}

void MixedPortProxy::serve(int client) {
    std::string head;
    std::string rest;
    std::string host;
    std::string port;
    // A client that closes early or sends too long a head is dropped without an answer.
    if (!readHead(client, head, rest)) {
        untrack(client);
        return;
    }
    if (!head.starts_with("CONNECT ")) {
        sendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n\r\n");
    } else if (!parseConnect(head, host, port)) {
        sendAll(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    } else if (const int remote = connectTo(host, port); remote < 0) {
        sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
    } else if (!track(remote)) {
        ::close(remote);
    } else {
        // Bytes that arrived together with the head, such as an early TLS hello, are sent on
        // first: relay reads only from the sockets and would miss them.
        if (sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
            sendAll(remote, rest)) {
            m_uplink += static_cast<std::int64_t>(rest.size());
            relay(client, remote);
        }
        untrack(remote);
    }
    untrack(client);
}

void MixedPortProxy::relay(int client, int remote) {
    ++m_open;
    char buffer[16384];
    bool clientOpen = true;
    bool remoteOpen = true;
    while (clientOpen || remoteOpen) {
        // poll ignores a negative descriptor and reports no events for it, so a finished direction
        // does not wake the loop again and again.
        pollfd waiters[2] = {{clientOpen ? client : -1, POLLIN, 0},
                             {remoteOpen ? remote : -1, POLLIN, 0}};
        if (::poll(waiters, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        bool failed = false;
        for (int side = 0; side < 2 && !failed; ++side) {
            // Hang-up and error events lead to recv too, which then reports the end of stream or
            // the error.
            if (waiters[side].revents == 0)
                continue;
            const int from = side == 0 ? client : remote;
            const int to = side == 0 ? remote : client;
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0) {
                // Half-close: pass the end of stream on and keep the other direction.
                ::shutdown(to, SHUT_WR);
                (side == 0 ? clientOpen : remoteOpen) = false;
                if (n < 0)
                    failed = true;
                continue;
            }
            if (!sendAll(to, std::string_view(buffer, static_cast<std::size_t>(n))))
                failed = true;
            (side == 0 ? m_uplink : m_downlink) += n;
        }
        // The shutdown in stop wakes the poll above, and the flag then ends the loop without
        // waiting for both directions to finish.
        if (failed || m_stopping)
            break;
    }
    --m_open;
}

}  // namespace nimbrel
