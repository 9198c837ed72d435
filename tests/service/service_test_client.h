#pragma once

#include "service/service_fixture.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quil::service::test {

using Json = nlohmann::ordered_json;

// One answer as a client saw it.
struct Answer {
    int status = 0;
    std::string contentType;
    std::string body;
    httplib::Headers headers;

    // The body as JSON, or a discarded value.
    Json json() const { return Json::parse(body, nullptr, false); }
    // The key of {"error": key}, or "" when the answer is not such an object.
    std::string error() const;
    std::string header(const std::string& name) const;
};

// An HTTPS client of a fixture that trusts only the fixture's ca.pem and checks the certificate
// names "localhost", as the app does.
class ServiceClient {
public:
    explicit ServiceClient(const ServiceFixture& fixture);

    Answer get(const std::string& path, const httplib::Headers& headers = {});
    Answer post(const std::string& path, const std::string& body, const std::string& contentType = "application/json",
                const httplib::Headers& headers = {});
    Answer postJson(const std::string& path, const Json& body, const std::optional<std::string>& grant = std::nullopt);
    Answer getWithGrant(const std::string& path, const std::string& grant);

    // For answers spoilt by a fault on purpose: no check of the reply caps.
    void acceptAnyAnswer() { m_checkAnswers = false; }

    static httplib::Headers bearer(const std::string& credential) { return {{"Authorization", "Bearer " + credential}}; }

private:
    Answer answerOf(const httplib::Result& result, const std::string& path) const;

    httplib::SSLClient m_client;
    bool m_checkAnswers = true;
};

// One connection to a fixture over TLS, written by hand, for what the library's client does not
// send: a body streamed piece by piece and a chosen loopback source address. Every wait is
// bounded (10 s) and ends early on the event it waits for.
class RawClient {
public:
    RawClient(const ServiceFixture& fixture, const std::string& source = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_ssl != nullptr; }
    // Writes all of `bytes` once the connection can take them; false when the service has
    // answered meanwhile (nothing is written then) or the connection ended.
    bool send(std::string_view bytes);
    // The service's answer, read to the end of the connection; status 0 when there is none.
    Answer answer();

private:
    // Whether the service has written anything (its answer) or ended the connection.
    bool answered();

    int m_socket = -1;
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
};

// A TCP connection to a fixture that never starts TLS, as an idle client holds one.
class IdleConnection {
public:
    explicit IdleConnection(const ServiceFixture& fixture);
    ~IdleConnection();
    IdleConnection(const IdleConnection&) = delete;
    IdleConnection& operator=(const IdleConnection&) = delete;

    // Whether the service has ended the connection, waiting at most `wait` for it to.
    bool endedByService(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

private:
    int m_socket = -1;
};

// Whether `condition` holds within 10 s, looked at again and again until it does: for state the
// service reaches on its own threads.
bool eventually(const std::function<bool()>& condition);

// A request as a client writes it: the request line, "Host", `headers` and `body`, with its
// "Content-Length" unless the headers say how the body ends.
std::string requestText(const std::string& method, const std::string& path, const httplib::Headers& headers,
                        const std::string& body = {});

// A support session opened as the app opens one: the form page's cookie and hidden fields,
// read with the app's patterns (empty when missing).
struct SupportSession {
    std::string cookie;
    std::string csrf;
    std::string requestKey;
    std::string startedAt;

    // What the speed test, the event and the measurement uploads send.
    httplib::Headers speedHeaders() const {
        return {{"Cookie", "vaziz_feedback_csrf=" + csrf}, {"X-Vaziz-Speed-CSRF", csrf}};
    }
};
SupportSession openSupportSession(ServiceClient& client);

// A form body encoded as the app encodes one: percent-encoded UTF-8, a space as "+", and an
// empty field as its name alone.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields);

// A well-formed activation claim for `token`.
Json claimFor(const std::string& token, const std::string& name = "Аня");

// The grant of a fresh account made from the fixture's demo invitation over HTTPS.
std::string activateOverHttps(ServiceFixture& fixture, ServiceClient& client);

}  // namespace quil::service::test
