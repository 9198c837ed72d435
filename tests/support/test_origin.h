#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace quil::test {

class TestCertificates;

// One scripted answer of a TestOrigin.
struct ScriptedReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // repeats are sent as repeats
    std::string body;
    std::string contentType = "text/plain";  // the one Content-Type sent
    std::chrono::milliseconds delay{0};     // real wait before the head; keep it short
    bool holdHead = false;                  // send nothing until release()
    std::string gate;                       // when named, send nothing until open(gate)
    std::optional<std::size_t> stallAfter;  // send this many body bytes, then wait for release()
    std::optional<std::size_t> cutAfter;    // send this many body bytes, then drop the connection
    bool trickle = false;                   // one body byte per drip(); the rest on release()

    static ScriptedReply ok(std::string body);
    static ScriptedReply withStatus(int status, std::string body = {});
    static ScriptedReply redirect(int status, std::string location);
};

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::string query;  // raw, without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
};

// An HTTP or HTTPS origin on 127.0.0.1 (port 0) that answers each path from a script: status,
// headers, body, delays, stalls and cut connections. It records every request it receives.
// Unscripted paths answer 404. Its handlers run on the server's own threads.
class TestOrigin {
public:
    enum class Transport { plain, tls };

    explicit TestOrigin(Transport transport = Transport::plain,
                        std::vector<std::string> dnsNames = {"localhost"});
    ~TestOrigin();
    TestOrigin(const TestOrigin&) = delete;
    TestOrigin& operator=(const TestOrigin&) = delete;

    int port() const { return m_port; }
    // "http(s)://127.0.0.1:port" + pathAndQuery, or with `host` in place of the address.
    QString url(const QString& pathAndQuery = QStringLiteral("/")) const;
    QString urlWithHost(const QString& host, const QString& pathAndQuery) const;
    // The CA that signed a TLS origin's certificate; empty for plain HTTP.
    QByteArray caPem() const;

    // Replies for `path`, used in order; the last one repeats.
    void script(const std::string& path, std::vector<ScriptedReply> replies);
    void script(const std::string& path, ScriptedReply reply) { script(path, std::vector{std::move(reply)}); }
    // Lets every held or stalled reply, now and later, go on, gated ones included.
    void release();
    // Lets the replies waiting at `gate`, now and later, go on.
    void open(const std::string& gate);
    // Lets a trickling reply send one more body byte; `trickled` counts the bytes sent so far.
    void drip();
    std::size_t trickled() const;
    // Whether every byte sent on the origin's open connections has been read by the peer: the
    // kernel's queues of both ends are empty. A test on a FakeClock waits for it before moving
    // time on, so the client has seen a byte before its idle limit is asked.
    bool peersCaughtUp() const;

    std::vector<ReceivedRequest> requests() const;
    int hits(const std::string& path) const;

private:
    ScriptedReply nextReply(const std::string& path);
    void waitForRelease();
    void waitAtGate(const std::string& gate);
    // False once released: the rest of the body goes at once.
    bool waitForDrip();

    std::unique_ptr<TestCertificates> m_certificates;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    bool m_tls = false;

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_isReleased = false;
    std::set<std::string> m_openGates;
    std::size_t m_drips = 0;
    std::size_t m_trickled = 0;
    std::map<std::string, std::vector<ScriptedReply>> m_scripts;
    std::vector<ReceivedRequest> m_requests;
};

}  // namespace quil::test
