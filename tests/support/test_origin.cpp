/*
 * Serves scripted replies over HTTP or HTTPS on loopback and records the requests, letting a test
 * delay, hold, stall, cut or trickle what the client receives. One handler serves the registered
 * methods on any path: it records the request, takes a reply from nextReply(), waits as that reply
 * says and then sends. The waits share one mutex and condition variable: release() ends them all
 * for good, open() opens one gate, and drip() lets out one byte. The constructor returns once the
 * server runs; the destructor releases waiting handlers before it stops the server.
 */
#include "tests/support/test_origin.h"

#include "tests/support/test_certificates.h"

#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quil::test {

ScriptedReply ScriptedReply::ok(std::string body) {
    ScriptedReply reply;
    reply.body = std::move(body);
    return reply;
}

ScriptedReply ScriptedReply::withStatus(int status, std::string body) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

ScriptedReply ScriptedReply::redirect(int status, std::string location) {
    ScriptedReply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // Header names match whatever their case, and the lengths must agree too, so "Host" does
        // not match "Hosts". With repeated headers the first one stored is returned.
        if (std::ranges::equal(key, name, [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return value;
        }
    }
    return std::nullopt;
}

TestOrigin::TestOrigin(Transport transport, std::vector<std::string> dnsNames) : m_tls(transport == Transport::tls) {
    // OpenSSL writes through plain write(): a TLS reply to a client that went away would raise
    // SIGPIPE and end the whole test program.
    std::signal(SIGPIPE, SIG_IGN);
    if (m_tls) {
        // Kept in a member because leaf() and leafKey() hand out pointers that the certificates
        // object goes on owning.
        m_certificates = std::make_unique<TestCertificates>(std::move(dnsNames));
        m_server = std::make_unique<httplib::SSLServer>(m_certificates->leaf(), m_certificates->leafKey());
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        ReceivedRequest received{request.method, request.path, {}, {}, request.body};
        // The query is cut from the raw target so that its escapes stay as sent: "/a?x=1%202"
        // gives the path "/a" and the query "x=1%202".
        const auto question = request.target.find('?');
        if (question != std::string::npos) {
            received.query = request.target.substr(question + 1);
        }
        for (const auto& [name, value] : request.headers) {
            received.headers.emplace_back(name, value);
        }
        {
            std::lock_guard lock(m_mutex);
            // Recorded before any wait, so a test can see that a request has arrived while its
            // reply is still held back.
            m_requests.push_back(received);
        }
        const ScriptedReply reply = nextReply(request.path);
        // The waits add up in this order: delay, release, gate. Nothing reaches the client during
        // them, since the head goes out only after the handler returns.
        if (reply.delay.count() > 0) {
            std::this_thread::sleep_for(reply.delay);
        }
        if (reply.holdHead) {
            waitForRelease();
        }
        if (!reply.gate.empty()) {
            waitAtGate(reply.gate);
        }
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) {
            // The header container allows repeats, so two scripted headers of one name, such as
            // Set-Cookie, are both sent.
            response.headers.emplace(name, value);
        }
        if (reply.trickle) {
            // The library calls this again until the whole body is written, with `offset` counting
            // the bytes already sent. It runs after the handler has returned, hence the reply
            // captured by value. With 5 bytes, two drips and then a release, bytes 0 and 1 go out
            // singly and the last three in one write; trickled() stays at 2.
            response.set_content_provider(
                reply.body.size(), reply.contentType,
                [this, reply](size_t offset, size_t, httplib::DataSink& sink) {
                    if (!waitForDrip()) {
                        return sink.write(reply.body.data() + offset, reply.body.size() - offset);
                    }
                    if (!sink.write(reply.body.data() + offset, 1)) {
                        return false;
                    }
                    std::lock_guard lock(m_mutex);
                    ++m_trickled;
                    return true;
                });
            return;
        }
        if (!reply.stallAfter && !reply.cutAfter) {
            response.set_content(reply.body, reply.contentType);
            return;
        }
        response.set_content_provider(
            reply.body.size(), reply.contentType,
            [this, reply](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset != 0) {
                    return true;
                }
                // A cut takes precedence over a stall, and neither goes beyond the body. With 10
                // bytes and a stall after 4, four are sent and the other six follow the release.
                // With a cut after 4, the false result below ends the reply with six of the
                // announced bytes missing.
                const std::size_t first = std::min(reply.cutAfter.value_or(reply.stallAfter.value_or(0)), reply.body.size());
                if (first > 0 && !sink.write(reply.body.data(), first)) {
                    return false;
                }
                if (reply.cutAfter) {
                    return false;
                }
                waitForRelease();
                return first == reply.body.size() || sink.write(reply.body.data() + first, reply.body.size() - first);
            });
    };
    // One request per connection: a kept-alive idle connection would hold stop() for seconds.
    m_server->set_keep_alive_max_count(1);
    // The library's 5 s bound the server's side of the TLS handshake and of each read and write.
    // A handshake on a machine busy at three times its cores can outlast them, and the client
    // under test then meets a cut connection no real origin would give it; 30 s is met there.
    m_server->set_read_timeout(30, 0);
    m_server->set_write_timeout(30, 0);
    const std::string any = R"(.*)";
    m_server->Get(any, handler);
    // Posted bodies are read here: the library's own reading caps a form body at 8 KiB.
    m_server->Post(any, [handler](const httplib::Request& request, httplib::Response& response,
                                  const httplib::ContentReader& reader) {
        // The incoming request is const, so the body is gathered in a copy. The handler then finds
        // it in `body`, as for the other methods.
        httplib::Request withBody = request;
        reader([&withBody](const char* data, std::size_t length) {
            withBody.body.append(data, length);
            return true;
        });
        handler(withBody, response);
    });
    m_server->Put(any, handler);
    m_server->Patch(any, handler);
    m_server->Delete(any, handler);
    // Binding apart from listening makes the port known, and a failure reportable, before the
    // thread starts.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        throw std::runtime_error("test origin: cannot bind");
    }
    m_thread = std::thread([this]() { m_server->listen_after_bind(); });
    // A stop before the server runs would be lost and leave the thread listening for ever.
    while (!m_server->is_running()) {
        std::this_thread::yield();
    }
}

TestOrigin::~TestOrigin() {
    // A handler still waiting for a release, gate or drip would keep the server's thread from
    // ending, and the join below would hang.
    release();
    m_server->stop();
    m_thread.join();
}

QString TestOrigin::url(const QString& pathAndQuery) const {
    return urlWithHost(QStringLiteral("127.0.0.1"), pathAndQuery);
}

QString TestOrigin::urlWithHost(const QString& host, const QString& pathAndQuery) const {
    // The path is filled in last because it may hold escapes: in "/a%20b" a later arg() would take
    // "%20" for a place marker.
    return QStringLiteral("%1://%2:%3%4").arg(m_tls ? "https" : "http", host).arg(m_port).arg(pathAndQuery);
}

QByteArray TestOrigin::caPem() const {
    return m_certificates ? m_certificates->caPem() : QByteArray();
}

void TestOrigin::script(const std::string& path, std::vector<ScriptedReply> replies) {
    std::lock_guard lock(m_mutex);
    // Replaces what was left of an earlier script for this path. An empty list makes the path
    // answer 404.
    m_scripts[path] = std::move(replies);
}

void TestOrigin::release() {
    {
        std::lock_guard lock(m_mutex);
        // Never set back, so holds, gates and drips that come after a release pass at once.
        m_isReleased = true;
    }
    m_released.notify_all();
}

void TestOrigin::waitForRelease() {
    std::unique_lock lock(m_mutex);
    m_released.wait(lock, [this]() { return m_isReleased; });
}

void TestOrigin::open(const std::string& gate) {
    {
        std::lock_guard lock(m_mutex);
        // A gate stays open, so it may be opened before the request that waits at it arrives.
        m_openGates.insert(gate);
    }
    m_released.notify_all();
}

void TestOrigin::waitAtGate(const std::string& gate) {
    std::unique_lock lock(m_mutex);
    m_released.wait(lock, [this, &gate]() { return m_isReleased || m_openGates.contains(gate); });
}

void TestOrigin::drip() {
    {
        std::lock_guard lock(m_mutex);
        // Drips add up: three of them before the request comes let three bytes through without
        // waiting.
        ++m_drips;
    }
    // Waiters with different conditions share m_released, so all are woken; waking just one might
    // pick a thread that cannot go on.
    m_released.notify_all();
}

std::size_t TestOrigin::trickled() const {
    std::lock_guard lock(m_mutex);
    return m_trickled;
}

// True means one drip was used up for one byte; false means a release, after which the caller
// sends the rest in one go.
bool TestOrigin::waitForDrip() {
    std::unique_lock lock(m_mutex);
    m_released.wait(lock, [this]() { return m_isReleased || m_drips > 0; });
    if (m_isReleased) {
        return false;
    }
    --m_drips;
    return true;
}

// True when no established IPv4 connection on this port has bytes in its kernel queues, neither
// unacknowledged nor unread. It is a snapshot and says nothing about data not yet written.
bool TestOrigin::peersCaughtUp() const {
    // Lines of "sl local rem st tx_queue:rx_queue ...", addresses as hex "ADDR:PORT".
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto portOf = [](const std::string& address) {
            // The port is hexadecimal: "0100007F:1F90" gives 8080.
            return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
        };
        constexpr auto kEstablished = "01";
        // Each end of a loopback connection has its own row, with this port as local in one and
        // remote in the other, so both columns are checked.
        if (state != kEstablished || (portOf(local) != m_port && portOf(remote) != m_port)) {
            continue;
        }
        if (queues != "00000000:00000000") {
            return false;
        }
    }
    return true;
}

ScriptedReply TestOrigin::nextReply(const std::string& path) {
    std::lock_guard lock(m_mutex);
    auto found = m_scripts.find(path);
    if (found == m_scripts.end() || found->second.empty()) {
        return ScriptedReply::withStatus(404);
    }
    auto& replies = found->second;
    ScriptedReply reply = replies.front();
    // The last reply stays and repeats: a script of A and B answers A, B, B and so on.
    if (replies.size() > 1) {
        replies.erase(replies.begin());
    }
    return reply;
}

std::vector<ReceivedRequest> TestOrigin::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int TestOrigin::hits(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    // Counts recorded requests whatever their answer, so 404s are included. The query is not part
    // of the path compared.
    return static_cast<int>(std::ranges::count_if(m_requests, [&path](const ReceivedRequest& r) { return r.path == path; }));
}

}  // namespace quil::test
