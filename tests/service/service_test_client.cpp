#include "tests/service/service_test_client.h"

#include "service/service_codec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>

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

Answer ServiceClient::answerOf(const httplib::Result& result, const std::string& path) const {
    if (!result) {
        ADD_FAILURE() << "no answer: " << httplib::to_string(result.error());
        return {};
    }
    Answer answer{result->status, result->get_header_value("Content-Type"), result->body, result->headers};
    // Every JSON answer of the service fits the app's cap for it: 16 KiB, but 512 KiB for the
    // console's lists and 256 KiB for a report's details.
    const std::string console = "/support/black-box/v1/";
    const std::size_t cap = path.starts_with(console + "reports/") ? 262144
                            : path.starts_with(console)             ? 524288
                                                                    : 16384;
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

SupportSession openSupportSession(ServiceClient& client) {
    const Answer page = client.get("/support/");
    EXPECT_EQ(page.status, 200);
    SupportSession session;
    for (const auto& [name, value] : page.headers) {
        if (name == "Set-Cookie" && value.starts_with("vaziz_feedback_csrf=") && session.cookie.empty()) {
            session.cookie = value.substr(20, value.find(';') - 20);
        }
    }
    const auto field = [&](const std::string& name) {
        std::smatch match;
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
        body += (body.empty() ? "" : "&") + encode(name) + (value.empty() ? "" : "=" + encode(value));
    }
    return body;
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
