#include "tests/service/service_test_client.h"

#include "service/service_codec.h"

#include <gtest/gtest.h>

namespace quil::service::test {

std::string Answer::error() const {
    const Json parsed = json();
    return parsed.is_object() && parsed.contains("error") && parsed["error"].is_string() ? parsed["error"].get<std::string>()
                                                                                          : std::string();
}

std::string Answer::header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

ServiceClient::ServiceClient(const ServiceFixture& fixture) : m_client(fixture.host(), fixture.port()) {
    m_client.set_ca_cert_path(fixture.caPath().c_str());
    m_client.enable_server_certificate_verification(true);
    m_client.set_connection_timeout(std::chrono::seconds(5));
    m_client.set_read_timeout(std::chrono::seconds(10));
}

Answer ServiceClient::answerOf(const httplib::Result& result) const {
    if (!result) {
        ADD_FAILURE() << "no answer: " << httplib::to_string(result.error());
        return {};
    }
    Answer answer{result->status, result->get_header_value("Content-Type"), result->body, result->headers};
    // Every JSON answer of the service fits the app's 16 KiB cap.
    if (m_checkAnswers && answer.contentType.starts_with("application/json")) {
        EXPECT_LT(answer.body.size(), 16384u);
    }
    return answer;
}

Answer ServiceClient::get(const std::string& path, const httplib::Headers& headers) {
    return answerOf(m_client.Get(path, headers));
}

Answer ServiceClient::post(const std::string& path, const std::string& body, const std::string& contentType,
                           const httplib::Headers& headers) {
    return answerOf(m_client.Post(path, headers, body, contentType));
}

Answer ServiceClient::postJson(const std::string& path, const Json& body, const std::optional<std::string>& grant) {
    return post(path, body.dump(), "application/json; charset=utf-8", grant ? bearer(*grant) : httplib::Headers{});
}

Answer ServiceClient::getWithGrant(const std::string& path, const std::string& grant) {
    return get(path, bearer(grant));
}

Json claimFor(const std::string& token, const std::string& name) {
    return Json{{"token", token},
                {"name", name},
                {"claim_id", codec::randomId()},
                {"claim_secret", codec::base64Url(codec::randomBytes(32))},
                {"device", {{"platform", "macos"}, {"model", "Test Machine"}, {"version", "1.0.0+1"}}}};
}

std::string activateOverHttps(ServiceFixture& fixture, ServiceClient& client) {
    const Answer answer = client.postJson("/api/access/v1/activate", claimFor(fixture.demoInvitationToken()));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json().value("grant", "");
}

}  // namespace quil::service::test
