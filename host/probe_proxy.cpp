/*
 * Runs a small HTTP CONNECT proxy on the loopback address that opens a tunnel only after a
 * configured server, the leaf, has answered a TCP, TLS or UDP check. start() binds the listener
 * and launches an acceptor thread, which gives each client its own thread. That thread reads the
 * request, checks the password, tests the leaf, connects straight to the requested target and
 * copies bytes both ways. The threads share one Shared object, and its stop event is part of their
 * poll calls, so stop() can wake and join them.
 */
#include "host/probe_proxy.h"

#include "tunnel-helper/unique_fd.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

namespace quil::host {

using helper::UniqueFd;
using SteadyClock = std::chrono::steady_clock;

// Held by shared_ptr from the proxy and its threads, so it outlives whichever ends last. The setup
// is not changed once the threads run, which is why they read it without the mutex.
struct ProbeProxy::Shared {
    Setup setup;
    UniqueFd listener;
    // Readable once the session stops; every wait of every thread watches it.
    UniqueFd stopEvent;
    // Makes stop() act once, and lets udpAnswers tell a stop from plain silence.
    std::atomic<bool> stopped = false;
    std::mutex mutex;
    struct Connection {
        std::thread thread;
        // Set as the thread's last step, so the acceptor can pick out finished threads. It is a
        // separate allocation because the Connection itself moves when the vector grows or is
        // pruned.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Connection> connections;
};

namespace {

// A missing key, a value that is not a string and an empty string all give nullopt, so callers
// need a single test.
std::optional<std::string> textOf(const nlohmann::ordered_json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// Waits for `events` on `fd` until the deadline; false on stop, time-out or error.
bool waitFor(const ProbeProxy::Shared& shared, int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
        // Worked out again on each round, so an interrupted poll does not extend the wait. The
        // cast drops fractions: with 0.6 ms left the count is 0 and the wait ends. A negative
        // number must not reach poll, which would take it as no limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            return false;
        }
        std::array<pollfd, 2> fds{{{fd, events, 0}, {shared.stopEvent.get(), POLLIN, 0}}};
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A stop wins even when `fd` is ready at the same moment.
        if (ready <= 0 || fds[1].revents != 0) {
            return false;
        }
        // Also true when poll reports only an error or hang-up on `fd`; the caller's next call on
        // the socket brings out which.
        return true;
    }
}

// One send may take only part of the data: if 4 of 10 bytes go out, the loop goes on with the
// other 6. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::optional<in_addr> ipv4Of(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) == 1) {
        return address;
    }
    return std::nullopt;
}

// The first IPv4 address of a name (or the address it is).
std::optional<in_addr> resolveIpv4(const std::string& host) {
    // A dotted address is used as it stands and never reaches the resolver.
    if (auto literal = ipv4Of(host)) {
        return literal;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    const in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

// A socket of `type` connected to host:port within the limit, from `source` when given.
UniqueFd connectTo(const ProbeProxy::Shared& shared, int type, const std::string& host, std::uint16_t port,
                   const std::string& source) {
    const auto address = resolveIpv4(host);
    if (!address) {
        return {};
    }
    // Non-blocking, so that connect returns at once and the wait for it can also watch the stop
    // event.
    UniqueFd socket(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return {};
    }
    if (!source.empty()) {
        const auto local = ipv4Of(source);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (!local) {
            return {};
        }
        // The port stays 0, so the kernel picks a free one on the given address.
        from.sin_addr = *local;
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) {
            return {};
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = *address;
    // For a datagram socket connect only fixes the peer and ends at once; the wait below concerns
    // TCP.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
        if (errno != EINPROGRESS) {
            return {};
        }
        const auto deadline = SteadyClock::now() + shared.setup.connectLimit;
        int error = 0;
        socklen_t size = sizeof(error);
        // A failed attempt also makes the socket writable, so writability alone proves nothing.
        // SO_ERROR holds the real outcome, for example ECONNREFUSED for a closed port.
        if (!waitFor(shared, socket.get(), POLLOUT, deadline) ||
            ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            return {};
        }
    }
    return socket;
}

// A TLS handshake with the leaf's server name, verified against the system's roots and the
// extra authority, on the non-blocking socket: every wait also watches the stop event, so a stop
// never waits for a silent server.
bool tlsAnswers(const ProbeProxy::Shared& shared, int fd) {
    const auto& setup = shared.setup;
    // The handshake gets a limit of its own, on top of the one connectTo used for the connection.
    const auto deadline = SteadyClock::now() + setup.connectLimit;
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!context) {
        return false;
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(context.get());
    if (!setup.extraCaPem.isEmpty()) {
        std::unique_ptr<BIO, int (*)(BIO*)> pem(
            BIO_new_mem_buf(setup.extraCaPem.constData(), static_cast<int>(setup.extraCaPem.size())), &BIO_free);
        X509_STORE* store = SSL_CTX_get_cert_store(context.get());
        // The text may hold several certificates, read one by one until none is left. The store
        // takes its own reference, so the local one is freed each time.
        while (pem) {
            X509* certificate = PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr);
            if (certificate == nullptr) {
                break;
            }
            X509_STORE_add_cert(store, certificate);
            X509_free(certificate);
        }
    }
    // Declared after the context, so it is freed before it. SSL_set_fd does not hand over the
    // descriptor, which stays the caller's to close.
    std::unique_ptr<SSL, void (*)(SSL*)> tls(SSL_new(context.get()), &SSL_free);
    const std::string& name = setup.leaf.serverName;
    bool answered = false;
    if (tls && SSL_set_fd(tls.get(), fd) == 1) {
        SSL_set_hostflags(tls.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An IP address is matched against the certificate's addresses and sent without SNI, which
        // carries names only. A name goes out as SNI and is also set as the host to verify. If
        // either step fails, no handshake is tried.
        const bool named = ipv4Of(name) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.get()), name.c_str()) == 1
                                        : SSL_set_tlsext_host_name(tls.get(), name.c_str()) == 1 &&
                                              SSL_set1_host(tls.get(), name.c_str()) == 1;
        int result = named ? SSL_connect(tls.get()) : 0;
        // On a non-blocking socket SSL_connect stops whenever it needs the network. The loop waits
        // for the direction it asks for and calls it again, with one deadline over all the rounds.
        while (result != 1 && named) {
            const int error = SSL_get_error(tls.get(), result);
            if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
                !waitFor(shared, fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                break;
            }
            result = SSL_connect(tls.get());
        }
        answered = result == 1 && SSL_get_verify_result(tls.get()) == X509_V_OK;
    }
    // OpenSSL keeps its errors in a queue per thread; clearing it keeps a failure here from
    // colouring a later call on the same thread.
    ERR_clear_error();
    return answered;
}

// Without QUIC this only tells a refused port from a silent one: a datagram on a connected
// socket brings back the ICMP refusal as an error on the socket, and silence passes.
bool udpAnswers(const ProbeProxy::Shared& shared, int fd) {
    const char datagram = 0;
    if (::send(fd, &datagram, 1, MSG_NOSIGNAL) < 0) {
        return false;
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(ProbeProxy::kRefusalWaitMs);
    if (!waitFor(shared, fd, POLLIN, deadline)) {
        // waitFor gives false both for silence and for a stop. Silence counts as an answer, a stop
        // does not.
        return !shared.stopped;
    }
    std::array<char, 64> reply{};
    // Readiness can mean a datagram or a pending ICMP refusal; the refusal makes recv return -1,
    // and so the result is false.
    return ::recv(fd, reply.data(), reply.size(), 0) >= 0;
}

// For a TCP leaf the finished connection is already the answer. The other two kinds go on over the
// same socket, which closes when this function returns.
bool leafAnswers(const ProbeProxy::Shared& shared) {
    const auto& setup = shared.setup;
    const auto& leaf = setup.leaf;
    const int type = leaf.check == ProbeLeaf::Check::udp ? SOCK_DGRAM : SOCK_STREAM;
    const UniqueFd socket = connectTo(shared, type, leaf.server, leaf.port, setup.sourceAddress);
    if (!socket.valid()) {
        return false;
    }
    switch (leaf.check) {
    case ProbeLeaf::Check::tcp:
        return true;
    case ProbeLeaf::Check::tls:
        return tlsAnswers(shared, socket.get());
    case ProbeLeaf::Check::udp:
        return udpAnswers(shared, socket.get());
    }
    return false;
}

// An empty host or a port of 0 marks a target that could not be read; serve() answers it with 400.
struct Request {
    std::string method;
    std::string host;
    std::uint16_t port = 0;
    std::string authorization;
    std::string rest;  // bytes after the head
};

std::string lower(std::string_view text) {
    std::string result(text);
    for (auto& c : result) {
        // The cast matters: std::tolower is undefined for the negative values a plain char can
        // have.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Collects bytes until the blank line that ends the head, then splits the request line and looks
// for one header. Gives nullopt on time-out, stop, closed connection, oversized head or a request
// line with fewer than two spaces, and serve() then closes without a reply.
std::optional<Request> readRequest(const ProbeProxy::Shared& shared, int fd) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(ProbeProxy::kHeadLimitMs);
    std::string buffer;
    std::size_t end = std::string::npos;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // The size is tested before each read, so the buffer can pass the limit by at most one
        // chunk of 2048 bytes.
        if (buffer.size() > ProbeProxy::kMostHeadBytes || !waitFor(shared, fd, POLLIN, deadline)) {
            return std::nullopt;
        }
        std::array<char, 2048> chunk{};
        const ssize_t received = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (received < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (received <= 0) {
            return std::nullopt;
        }
        buffer.append(chunk.data(), static_cast<std::size_t>(received));
    }
    Request request;
    // A client may send its first tunnel bytes along with the head. They are kept, and serve()
    // passes them to the target.
    request.rest = buffer.substr(end + 4);
    std::string_view head(buffer.data(), end);
    const auto lineEnd = head.find("\r\n");
    const std::string_view first = head.substr(0, lineEnd);
    const auto space = first.find(' ');
    // The search starts at npos when there was no first space, so that npos + 1 does not wrap to 0
    // and scan from the start.
    const auto secondSpace = first.find(' ', space == std::string_view::npos ? space : space + 1);
    if (space == std::string_view::npos || secondSpace == std::string_view::npos) {
        return std::nullopt;
    }
    request.method = first.substr(0, space);
    const std::string_view authority = first.substr(space + 1, secondSpace - space - 1);
    // The last colon divides host from port: "example.com:443" gives "example.com" and 443.
    // Without a colon, or with nothing before it, the host stays empty.
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && colon > 0) {
        request.host = authority.substr(0, colon);
        int port = 0;
        for (const char c : authority.substr(colon + 1)) {
            // The value 70000 marks a bad port and sticks, because it fails the `< 65536` test for
            // each later digit. So "44x3" goes 4, 44, 70000, 70000 and ends as port 0. The same
            // test keeps a long row of digits from overflowing the int.
            port = std::isdigit(static_cast<unsigned char>(c)) && port < 65536 ? port * 10 + (c - '0') : 70000;
        }
        request.port = port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
    }
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        const auto next = rest.find("\r\n");
        const std::string_view line = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
        const auto separator = line.find(':');
        // Header names are compared without regard to case; if the header comes twice, the last
        // one counts.
        if (separator != std::string_view::npos && lower(line.substr(0, separator)) == "proxy-authorization") {
            request.authorization = trimmed(line.substr(separator + 1));
        }
    }
    return request;
}

bool authorized(const ProbeProxy::Shared& shared, const std::string& given) {
    const std::string expected =
        "Basic " + QByteArray::fromStdString("probe:" + shared.setup.password).toBase64().toStdString();
    // The length is no secret (it follows from the fixed password length); the content is
    // compared in constant time.
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// Copies in both directions without a time limit, until a stop, an error or the end of either
// side. The end of one direction ends the other too.
void relay(const ProbeProxy::Shared& shared, int client, int target) {
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
        std::array<pollfd, 3> fds{{{client, POLLIN, 0}, {target, POLLIN, 0}, {shared.stopEvent.get(), POLLIN, 0}}};
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || fds[2].revents != 0) {
            return;
        }
        for (const auto& [from, to] : {std::pair{0, 1}, std::pair{1, 0}}) {
            // Any event counts, not just POLLIN: a hang-up then shows as recv returning 0 or an
            // error, which ends the relay.
            if (fds[from].revents == 0) {
                continue;
            }
            const ssize_t received = ::recv(fds[from].fd, buffer.data(), buffer.size(), 0);
            if (received < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (received <= 0 || !sendAll(fds[to].fd, std::string_view(buffer.data(), static_cast<std::size_t>(received)))) {
                return;
            }
        }
    }
}

// Owns the client's descriptor, so every return closes the connection. The order matters: the
// password is checked before the leaf or the target is contacted, so an unauthorized client causes
// no outgoing traffic.
void serve(ProbeProxy::Shared& shared, UniqueFd client) {
    const auto request = readRequest(shared, client.get());
    if (!request) {
        return;
    }
    if (request->method != "CONNECT") {
        sendAll(client.get(), "HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (!authorized(shared, request->authorization)) {
        sendAll(client.get(),
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"probe\"\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (request->host.empty() || request->port == 0) {
        sendAll(client.get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    UniqueFd target;
    // The leaf is tested anew for each CONNECT. A silent leaf and an unreachable target both leave
    // `target` invalid and end in the same 502.
    if (leafAnswers(shared)) {
        target = connectTo(shared, SOCK_STREAM, request->host, request->port, shared.setup.sourceAddress);
    }
    if (!target.valid()) {
        sendAll(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const int flags = ::fcntl(target.get(), F_GETFL);
    ::fcntl(target.get(), F_SETFL, flags | O_NONBLOCK);
    // The 200 line must reach the client before any byte from the target, and the early bytes must
    // reach the target before the relay sends later ones.
    if (!sendAll(client.get(), "HTTP/1.1 200 Connection Established\r\n\r\n") ||
        !sendAll(target.get(), request->rest)) {
        return;
    }
    relay(shared, client.get(), target.get());
}

void acceptLoop(const std::shared_ptr<ProbeProxy::Shared>& shared) {
    // A peer that resets a TLS check's socket must not end the program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        // No time-out is needed, since stop() makes the second descriptor readable.
        std::array<pollfd, 2> fds{{{shared->listener.get(), POLLIN, 0}, {shared->stopEvent.get(), POLLIN, 0}}};
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || fds[1].revents != 0) {
            return;
        }
        UniqueFd client(::accept4(shared->listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        // The client may be gone by now; the non-blocking accept then fails and the loop goes back
        // to waiting.
        if (!client.valid()) {
            continue;
        }
        std::lock_guard lock(shared->mutex);
        // Finished connections are joined here, so their number stays bounded too.
        std::erase_if(shared->connections, [](ProbeProxy::Shared::Connection& connection) {
            // A thread that is still serving is kept. Joining the others hardly waits, since the
            // flag is the last thing they set.
            if (!*connection.done) {
                return false;
            }
            connection.thread.join();
            return true;
        });
        // At the limit the new client is closed without a reply, as its UniqueFd goes out of
        // scope.
        if (shared->connections.size() >= ProbeProxy::kMostConnections) {
            continue;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        // release() gives up ownership, and the UniqueFd made inside the thread takes it over, so
        // the descriptor is closed once.
        std::thread thread([shared, done, fd = client.release()]() {
            // Threads inherit the acceptor's blocked SIGPIPE.
            serve(*shared, UniqueFd(fd));
            *done = true;
        });
        shared->connections.push_back({std::move(thread), std::move(done)});
    }
}

}  // namespace

// Reads the address and picks the check from the type. For "vless" it is TLS when its "tls" object
// is enabled, otherwise TCP; "hysteria2" and "awg" get UDP and "shadowsocks" TCP. Another type, or
// a missing or malformed field, gives nullopt.
std::optional<ProbeLeaf> ProbeLeaf::fromJson(const nlohmann::ordered_json& leaf) {
    if (!leaf.is_object()) {
        return std::nullopt;
    }
    const auto type = textOf(leaf, "type");
    const auto server = textOf(leaf, "server");
    const auto port = leaf.find("server_port");
    // The port must be a JSON integer: both "443" in quotes and 443.0 are refused.
    if (!type || !server || port == leaf.end() || !port->is_number_integer()) {
        return std::nullopt;
    }
    // Checked in 64 bits before narrowing, because 65979 cut down to 16 bits would pass as 443.
    const auto number = port->get<std::int64_t>();
    if (number < 1 || number > 65535) {
        return std::nullopt;
    }
    // The server's address doubles as the TLS name until a "server_name" replaces it.
    ProbeLeaf result{*type, *server, static_cast<std::uint16_t>(number), Check::tcp, *server};
    if (*type == "vless") {
        const auto tls = leaf.find("tls");
        if (tls != leaf.end() && tls->is_object() && tls->value("enabled", false) == true) {
            result.check = Check::tls;
            if (auto name = textOf(*tls, "server_name")) {
                result.serverName = *name;
            }
        }
    } else if (*type == "hysteria2" || *type == "awg") {
        result.check = Check::udp;
    } else if (*type != "shadowsocks") {
        return std::nullopt;
    }
    return result;
}

ProbeProxy::ProbeProxy(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

// Returns the errno of the first step that fails. No thread exists by then, so the descriptors
// simply close with `shared`.
std::expected<std::unique_ptr<ProbeProxy>, int> ProbeProxy::start(Setup setup) {
    auto shared = std::make_shared<Shared>();
    shared->setup = std::move(setup);
    shared->stopEvent.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    shared->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!shared->stopEvent.valid() || !shared->listener.valid()) {
        return std::unexpected(errno);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(shared->setup.port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(shared->listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
        ::listen(shared->listener.get(), 16) != 0) {
        return std::unexpected(errno);
    }
    std::unique_ptr<ProbeProxy> proxy(new ProbeProxy(shared));
    // Started last, when the listener is ready. The thread holds its own reference to the shared
    // state.
    proxy->m_acceptor = std::thread([shared]() { acceptLoop(shared); });
    return proxy;
}

ProbeProxy::~ProbeProxy() {
    // Destroying a std::thread that is still joinable ends the program, so the threads are joined
    // here if stop() has not run yet.
    stop();
}

// The order is fixed: wake the threads, join the acceptor, close the listener, then join the
// connections. Joining the connections earlier would race with an acceptor still adding to the
// list.
void ProbeProxy::stop() {
    // The exchange lets one caller through; any later call, the destructor's included, returns at
    // once.
    if (m_shared->stopped.exchange(true)) {
        return;
    }
    // An eventfd takes exactly eight bytes. Nobody reads the value back, so it stays readable and
    // wakes every thread, not just the first.
    const std::uint64_t one = 1;
    (void)::write(m_shared->stopEvent.get(), &one, sizeof(one));
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    // Closed only after the join, because the acceptor polls this descriptor until it ends.
    m_shared->listener.reset();
    // The acceptor has ended, so nothing adds to the list any more.
    for (auto& connection : m_shared->connections) {
        // Each thread sees the stop event at its next poll and returns, closing its own sockets.
        connection.thread.join();
    }
    m_shared->connections.clear();
}

}  // namespace quil::host
