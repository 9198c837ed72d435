#pragma once

#include "service/service_fixture.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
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
