/*
 * Accepts clients on a loopback listener, reads one CONNECT head from each, and pumps bytes
 * between client and target until either side ends or the proxy stops. The constructor starts the
 * acceptor thread, which hands each client socket to serve() on a new thread; serve() picks the
 * answer and calls relay() once the target is connected. One mutex guards the records, the
 * required credentials, the host map and the thread list, because test and connection threads
 * share them. Waits for incoming data are cut into short poll slices so that m_stopping is
 * noticed.
 */
#include "tests/support/test_connect_proxy.h"

#include "tests/support/loopback_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quil::test {

namespace {

constexpr int kPollSliceMs = 50;  // how soon a stopping proxy notices

// send() may take only part of the data, so the loop goes on from where it stopped: of 10 bytes
// with 4 taken, the next call gets data + 4 and length 6. MSG_NOSIGNAL turns a vanished peer into
// a false result instead of a SIGPIPE that would end the process.
bool sendAll(int socket, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool sendText(int socket, const std::string& text) {
    return sendAll(socket, text.data(), text.size());
}

// The decoded "user:password" of a "Proxy-Authorization: Basic ..." line in `head`, or empty.
std::string basicCredentials(const std::string& head) {
    // The leading line break ties the match to the start of a header line, so the same words
    // inside another header's value are not found.
    static const std::string marker = "\r\nproxy-authorization: basic ";
    // Header names and the scheme ignore case, so the search runs on a lowered copy. Base64 does
    // not, so the value is cut from `head` itself; lowering keeps the length, and one offset fits
    // both strings.
    std::string lower = head;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto at = lower.find(marker);
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + marker.size();
    const auto end = head.find("\r\n", start);
    const QByteArray encoded = QByteArray::fromStdString(head.substr(start, end - start)).trimmed();
    return QByteArray::fromBase64(encoded).toStdString();
}

// Returns a connected socket that the caller must close, or -1 when the name does not resolve or
// no address accepts. Addresses are tried in the resolver's order, and the first that connects
// wins.
int connectTo(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return -1;
    }
    int socket = -1;
    for (addrinfo* entry = found; entry != nullptr && socket < 0; entry = entry->ai_next) {
        socket = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (socket >= 0 && ::connect(socket, entry->ai_addr, entry->ai_addrlen) != 0) {
            ::close(socket);
            // Back to -1 so that the loop tries the next address, and so that a closed descriptor
            // is not returned after the last one.
            socket = -1;
        }
    }
    ::freeaddrinfo(found);
    return socket;
}

}  // namespace

TestConnectProxy::TestConnectProxy(int port) {
    const auto listening = listenOnLoopback(64, port);
    m_listener = listening.socket;
    m_port = listening.port;
    m_acceptor = std::thread([this]() { acceptLoop(); });
}

TestConnectProxy::~TestConnectProxy() {
    m_stopping = true;
    // The acceptor goes first: once it has ended, no further connection thread can be added to the
    // list.
    m_acceptor.join();
    ::close(m_listener);
    std::vector<std::thread> connections;
    {
        // The threads are moved out under the lock but joined without it, since serve() takes the
        // same mutex and a join while holding it could deadlock.
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    for (auto& connection : connections) {
        connection.join();
    }
}

std::vector<std::string> TestConnectProxy::targets() const {
    std::lock_guard lock(m_mutex);
    return m_targets;
}

std::vector<std::string> TestConnectProxy::credentials() const {
    std::lock_guard lock(m_mutex);
    return m_credentials;
}

void TestConnectProxy::requireCredentials(const std::string& user, const std::string& password) {
    std::lock_guard lock(m_mutex);
    // Same form as basicCredentials() decodes, so serve() can compare the strings directly. An
    // empty user and password still give ":", which is not empty and so keeps the demand on.
    m_required = user + ":" + password;
}

void TestConnectProxy::mapHost(const std::string& name, const std::string& address) {
    std::lock_guard lock(m_mutex);
    m_hosts[name] = address;
}

void TestConnectProxy::acceptLoop() {
    while (!m_stopping) {
        pollfd watch{m_listener, POLLIN, 0};
        if (::poll(&watch, 1, kPollSliceMs) <= 0) {
            continue;
        }
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        std::lock_guard lock(m_mutex);
        m_connections.emplace_back([this, client]() { serve(client); });
    }
}

void TestConnectProxy::serve(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 && !m_stopping) {
        pollfd watch{client, POLLIN, 0};
        if (::poll(&watch, 1, kPollSliceMs) <= 0) {
            continue;
        }
        const ssize_t received = ::recv(client, buffer, sizeof(buffer), 0);
        if (received <= 0) {
            ::close(client);
            return;
        }
        head.append(buffer, static_cast<std::size_t>(received));
    }
    // For "CONNECT example.test:443 HTTP/1.1" the spaces are at 7 and 24, so the target is the 16
    // characters from 8 and its last colon is at 12. What follows that colon is the port.
    const auto lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const auto firstSpace = line.find(' ');
    const auto secondSpace = line.find(' ', firstSpace + 1);
    const std::string method = line.substr(0, firstSpace);
    const std::string target = firstSpace == std::string::npos ? std::string() : line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const auto colon = target.rfind(':');
    if (method != "CONNECT" || colon == std::string::npos) {
        sendText(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(client);
        return;
    }
    std::string host = target.substr(0, colon);
    const std::string sent = basicCredentials(head);
    bool refused = false;
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the credentials are judged, so a refused CONNECT shows up in targets()
        // too, under the name the client asked for rather than the mapped address.
        m_targets.push_back(target);
        if (!sent.empty()) {
            m_credentials.push_back(sent);
        }
        refused = !m_required.empty() && sent != m_required;
        if (auto mapped = m_hosts.find(host); mapped != m_hosts.end()) {
            host = mapped->second;
        }
    }
    if (refused) {
        sendText(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(client);
        return;
    }
    // Connecting comes before the answer, so that a failure can still be told as 502, and after
    // the lock is released, so that a slow connect does not block other connections.
    const int upstream = connectTo(host, target.substr(colon + 1));
    if (upstream < 0) {
        sendText(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(client);
        return;
    }
    // Bytes that came in the same read as the blank line already belong to the tunnel: with "abc"
    // after the head, `early` is "abc" and must reach the target before relay() starts.
    const std::string early = head.substr(head.find("\r\n\r\n") + 4);
    if (sendText(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
        (early.empty() || sendText(upstream, early))) {
        relay(client, upstream);
    }
    ::close(upstream);
    ::close(client);
}

void TestConnectProxy::relay(int client, int upstream) {
    char buffer[16384];
    while (!m_stopping) {
        pollfd watch[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (::poll(watch, 2, kPollSliceMs) <= 0) {
            continue;
        }
        for (int side = 0; side < 2; ++side) {
            // Hang-up and error count as readable, because recv() then reports the end. Skipping
            // them would make poll() return at once, over and over.
            if ((watch[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const int from = side == 0 ? client : upstream;
            const int to = side == 0 ? upstream : client;
            const ssize_t received = ::recv(from, buffer, sizeof(buffer), 0);
            if (received <= 0 || !sendAll(to, buffer, static_cast<std::size_t>(received))) {
                return;
            }
        }
    }
}

}  // namespace quil::test
