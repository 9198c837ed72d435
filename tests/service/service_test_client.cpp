/*
 * Gives the service tests two ways to talk to a running fixture. One wraps the HTTP library and
 * reduces its results to an Answer; the other drives a socket and OpenSSL by hand and parses the
 * raw text into the same Answer. A failed connection or a missing reply is recorded as a non-fatal
 * test failure, so the caller goes on with an empty Answer whose status is 0. The free functions
 * build what the clients send (request text, form bodies, claims) or run a first exchange and
 * return its session values.
 */
#include "tests/service/service_test_client.h"

#include "service/service_codec.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <regex>
#include <sstream>
#include <thread>

namespace quil::service::test {

// A body that is not JSON parses to a discarded value, which is_object() rejects. The contains()
// test has to come before the lookup, because operator[] on a const object requires the key to
// exist.
std::string Answer::error() const {
    const Json parsed = json();
    return parsed.is_object() && parsed.contains("error") && parsed["error"].is_string() ? parsed["error"].get<std::string>()
                                                                                          : std::string();
}

// Names match in any letter case, as httplib::Headers compares them. For a field sent more than
// once, such as Set-Cookie, this gives one value only; walk `headers` to see them all.
std::string Answer::header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

ServiceClient::ServiceClient(const ServiceFixture& fixture) : m_client(fixture.host(), fixture.port()) {
    m_client.set_ca_cert_path(fixture.caPath().c_str());
    m_client.enable_server_certificate_verification(true);
    m_client.set_connection_timeout(std::chrono::seconds(5));
    // Bounds a request whose answer is held back: it ends as a failed result instead of hanging
    // the test.
    m_client.set_read_timeout(std::chrono::seconds(10));
}

Answer ServiceClient::answerOf(const httplib::Result& result, const std::string& path) const {
    if (!result) {
        ADD_FAILURE() << "no answer: " << httplib::to_string(result.error());
        return {};
    }
    Answer answer{result->status, result->get_header_value("Content-Type"), result->body, result->headers};
    // Every JSON answer of the service fits the app's cap for it: 16 KiB, but 512 KiB for the
    // console's lists and 256 KiB for a report's details.
    const std::string console = "/support/black-box/v1/";
    // The longer prefix is tested first, since a report's path matches both:
    // "/support/black-box/v1/reports/7" gets 262144, and in the other order it would get 524288.
    const std::size_t cap = path.starts_with(console + "reports/") ? 262144
                            : path.starts_with(console)             ? 524288
                                                                    : 16384;
    // Matching the prefix lets "application/json; charset=utf-8" through. The comparison below is
    // strict, so a body of exactly 16384 bytes already fails.
    if (m_checkAnswers && answer.contentType.starts_with("application/json")) {
        EXPECT_LT(answer.body.size(), cap) << path;
    }
    return answer;
}

Answer ServiceClient::get(const std::string& path, const httplib::Headers& headers) {
    return answerOf(m_client.Get(path, headers), path);
}

Answer ServiceClient::post(const std::string& path, const std::string& body, const std::string& contentType,
                           const httplib::Headers& headers) {
    return answerOf(m_client.Post(path, headers, body, contentType), path);
}

Answer ServiceClient::postJson(const std::string& path, const Json& body, const std::optional<std::string>& grant) {
    return post(path, body.dump(), "application/json; charset=utf-8", grant ? bearer(*grant) : httplib::Headers{});
}

Answer ServiceClient::getWithGrant(const std::string& path, const std::string& grant) {
    return get(path, bearer(grant));
}

namespace {

// In milliseconds for poll() and eventually(); openSocket() divides by 1000 for its timeval, so
// keep it a multiple of 1000.
constexpr int kWaitMillis = 10000;

// Returns a connected socket the caller must close, or -1. The local port stays 0, so the system
// picks a free one while the address is still `source`.
int openSocket(const std::string& source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    const timeval limit{kWaitMillis / 1000, 0};
    // The checks stop at the first failure, so nothing is called on an invalid descriptor. The
    // timeouts are set before connect() so that they cover the blocking calls that follow, TLS
    // handshake included.
    if (fd < 0 || ::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

}  // namespace

// m_ssl is set only after the handshake has succeeded, so a non-null m_ssl means a usable session.
// After an early return the destructor still frees the socket and the context.
RawClient::RawClient(const ServiceFixture& fixture, const std::string& source)
    : m_socket(openSocket(source, fixture.port())), m_context(SSL_CTX_new(TLS_client_method())) {
    if (m_socket < 0 || m_context == nullptr ||
        SSL_CTX_load_verify_locations(m_context, fixture.caPath().c_str(), nullptr) != 1) {
        ADD_FAILURE() << "no connection to the service from " << source;
        return;
    }
    // Without this a client handshake goes on even when the certificate does not verify.
    // SSL_set1_host() below adds the check of the name.
    SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(m_context);
    if (ssl == nullptr || SSL_set1_host(ssl, fixture.host().c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl, fixture.host().c_str()) != 1 || SSL_set_fd(ssl, m_socket) != 1 ||
        SSL_connect(ssl) != 1) {
        ADD_FAILURE() << "no TLS session with the service";
        // SSL_free() accepts null, so this branch also serves a failed SSL_new(). It leaves the
        // socket open, because SSL_set_fd() does not hand over ownership.
        SSL_free(ssl);
        return;
    }
    m_ssl = ssl;
}

RawClient::~RawClient() {
    SSL_free(m_ssl);
    SSL_CTX_free(m_context);
    if (m_socket >= 0) {
        ::close(m_socket);
    }
}

bool RawClient::answered() {
    pollfd readable{m_socket, POLLIN, 0};
    // Bytes OpenSSL has already decrypted are no longer in the socket, so poll() would not report
    // them.
    if (SSL_pending(m_ssl) > 0) {
        return true;
    }
    if (::poll(&readable, 1, 0) != 1) {
        return false;
    }
    // What arrived may be the server's session tickets only: peeked without waiting.
    const int flags = ::fcntl(m_socket, F_GETFL);
    ::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK);
    char byte = 0;
    std::size_t peeked = 0;
    // Peeking makes OpenSSL process waiting records such as tickets but leaves application data in
    // place for answer() to read.
    const int result = SSL_peek_ex(m_ssl, &byte, 1, &peeked);
    // Read before the flags are restored, since SSL_get_error() may consult errno, which another
    // system call can change.
    const int error = SSL_get_error(m_ssl, result);
    ::fcntl(m_socket, F_SETFL, flags);
    // SSL_ERROR_WANT_READ means no application data has come yet. Any other error, a closed
    // connection included, counts as answered, so send() stops.
    return result == 1 || error != SSL_ERROR_WANT_READ;
}

bool RawClient::send(std::string_view bytes) {
    if (m_ssl == nullptr) {
        return false;
    }
    // Goes round again when the socket was readable only for tickets and cannot be written yet;
    // answered() has then consumed them.
    for (;;) {
        pollfd ready{m_socket, POLLIN | POLLOUT, 0};
        if (::poll(&ready, 1, kWaitMillis) != 1 || (ready.revents & (POLLERR | POLLHUP)) != 0 ||
            ((ready.revents & POLLIN) != 0 && answered())) {
            return false;
        }
        if ((ready.revents & POLLOUT) != 0) {
            break;
        }
    }
    std::size_t written = 0;
    return SSL_write_ex(m_ssl, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
}

// Reads until the connection ends or a read fails, so on a connection left open it returns only
// after the receive timeout. The body is kept as it came: chunks are not joined and Content-Length
// is not compared.
Answer RawClient::answer() {
    std::string text;
    char buffer[16384];
    std::size_t read = 0;
    while (m_ssl != nullptr && SSL_read_ex(m_ssl, buffer, sizeof buffer, &read) == 1) {
        text.append(buffer, read);
    }
    Answer answer;
    const auto headEnd = text.find("\r\n\r\n");
    std::istringstream head(text.substr(0, headEnd));
    std::string version;
    std::string line;
    // For "HTTP/1.1 200 OK" this takes the version and 200, then getline() drops the rest of the
    // status line so that the loop starts at the first header.
    if (headEnd == std::string::npos || !(head >> version >> answer.status) || !std::getline(head, line)) {
        return {};
    }
    while (std::getline(head, line)) {
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            // For "Retry-After: 7" with its carriage return, the colon is at 11 and the value
            // starts at 13; the next line cuts the carriage return and leaves "7".
            const auto value = line.substr(line.find_first_not_of(' ', colon + 1));
            answer.headers.emplace(line.substr(0, colon), value.substr(0, value.find_last_not_of('\r') + 1));
        }
    }
    answer.contentType = answer.header("Content-Type");
    answer.body = text.substr(headEnd + 4);
    return answer;
}

IdleConnection::IdleConnection(const ServiceFixture& fixture)
    : m_socket(openSocket("127.0.0.1", fixture.port())) {
    if (m_socket < 0) {
        ADD_FAILURE() << "no connection to the service";
    }
}

IdleConnection::~IdleConnection() {
    if (m_socket >= 0) {
        ::close(m_socket);
    }
}

// A timeout gives false, and so does a socket that was never opened.
bool IdleConnection::endedByService(std::chrono::milliseconds wait) {
    pollfd readable{m_socket, POLLIN, 0};
    if (m_socket < 0 || ::poll(&readable, 1, static_cast<int>(wait.count())) != 1) {
        return false;
    }
    char byte = 0;
    // 0 is an orderly close and -1 a failed connection; 1 means data is waiting, so it is still
    // open. Peeking leaves that byte unread, so the call can be repeated.
    return ::recv(m_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// The condition is tried before the clock is looked at, so one that already holds returns at once.
// It runs many times on the caller's thread and should have no side effects.
bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMillis);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

std::string requestText(const std::string& method, const std::string& path, const httplib::Headers& headers,
                        const std::string& body) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
    }
    // With Transfer-Encoding the caller must pass `body` already framed in chunks, or send the
    // pieces afterwards. Otherwise even an empty body gets "Content-Length: 0".
    if (!headers.contains("Transfer-Encoding")) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

SupportSession openSupportSession(ServiceClient& client) {
    const Answer page = client.get("/support/");
    EXPECT_EQ(page.status, 200);
    SupportSession session;
    for (const auto& [name, value] : page.headers) {
        if (name == "Set-Cookie" && value.starts_with("vaziz_feedback_csrf=") && session.cookie.empty()) {
            // 20 is the length of "vaziz_feedback_csrf=". In "vaziz_feedback_csrf=abc; Path=/" the
            // semicolon is at 23, so 3 characters are kept; with no semicolon substr() takes the
            // rest.
            session.cookie = value.substr(20, value.find(';') - 20);
        }
    }
    const auto field = [&](const std::string& name) {
        std::smatch match;
        // `value` must follow `name` directly in the page and hold at least one character;
        // otherwise the field comes back empty.
        return std::regex_search(page.body, match, std::regex("name=\"" + name + "\" value=\"([^\"]+)\""))
                   ? match[1].str()
                   : std::string();
    };
    session.csrf = field("csrf");
    session.requestKey = field("request_key");
    session.startedAt = field("started_at");
    return session;
}

std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
    const auto encode = [](const std::string& text) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string out;
        for (const char c : text) {
            // The cast keeps bytes above 0x7F positive, which std::isalnum() requires and the
            // table index needs. 0xC3 gives digits 12 and 3, so "%C3".
            const auto byte = static_cast<unsigned char>(c);
            if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
                out.push_back(c);
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                out += {'%', kDigits[byte >> 4], kDigits[byte & 0x0F]};
            }
        }
        return out;
    };
    std::string body;
    for (const auto& [name, value] : fields) {
        // Fields keep their order and duplicates: {"a", "1 2"} and {"b", ""} become "a=1+2&b".
        body += (body.empty() ? "" : "&") + encode(name) + (value.empty() ? "" : "=" + encode(value));
    }
    return body;
}

// The id and the secret are drawn anew on each call, so to repeat the same claim keep the returned
// value and send it again.
Json claimFor(const std::string& token, const std::string& name) {
    return Json{{"token", token},
                {"name", name},
                {"claim_id", codec::randomId()},
                {"claim_secret", codec::base64Url(codec::randomBytes(32))},
                {"device", {{"platform", "macos"}, {"model", "Test Machine"}, {"version", "1.0.0+1"}}}};
}

// An error object without "grant" yields an empty string, after the status check has printed the
// body.
std::string activateOverHttps(ServiceFixture& fixture, ServiceClient& client) {
    const Answer answer = client.postJson("/api/access/v1/activate", claimFor(fixture.demoInvitationToken()));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json().value("grant", "");
}

}  // namespace quil::service::test
