/*
 * Builds the replies a test origin serves as the support service, and the dependencies that lead a
 * support client to that origin. The page and cookie builders feed `supportForm`, and
 * `validSupportForm` joins them with one token.
 */
#include "tests/support/support_form.h"

#include "tests/support/fake_clock.h"

namespace quil::test {

// Values go in without HTML escaping, so a double quote in one would end its attribute.
std::string supportFormPage(const std::string& csrf, const std::string& requestKey,
                            const std::string& startedAt) {
    return "<!doctype html><form method=\"post\"><input type=\"hidden\" name=\"csrf\" value=\"" +
           csrf + "\"><input type=\"hidden\" name=\"request_key\" value=\"" + requestKey +
           "\"><input type=\"hidden\" name=\"started_at\" value=\"" + startedAt + "\"></form>";
}

std::string supportCsrfCookie(const std::string& value) {
    return "vaziz_feedback_csrf=" + value + "; Path=/support/; Secure; HttpOnly; SameSite=Strict";
}

ScriptedReply supportForm(std::vector<std::string> cookies, std::string body) {
    ScriptedReply reply = ScriptedReply::ok(std::move(body));
    reply.contentType = "text/html; charset=utf-8";
    // Each cookie gets a Set-Cookie header of its own, in the given order; an empty list gives a
    // page that sets none.
    for (auto& value : cookies) {
        reply.headers.emplace_back("Set-Cookie", std::move(value));
    }
    return reply;
}

ScriptedReply validSupportForm() {
    // The cookie and the hidden field carry the same token; pass different ones to `supportForm`
    // to script a mismatch.
    return supportForm({supportCsrfCookie(kSupportCsrf)}, supportFormPage(kSupportCsrf));
}

ScriptedReply jsonReply(std::string body) {
    ScriptedReply reply = ScriptedReply::ok(std::move(body));
    reply.contentType = "application/json";
    return reply;
}

HttpDiagnosticsBackend::Dependencies supportClientDependencies(
    const TestOrigin& origin, const QString& host, FakeClock& clock,
    std::optional<NativeAccessStorage> access) {
    return HttpDiagnosticsBackend::Dependencies{
        .clients = HttpClientFactory(HttpClientOptions{
            .resolve = {QStringLiteral("%1:%2:127.0.0.1").arg(host).arg(origin.port())},
            .extraCaPem = origin.caPem()}),
        .origin = ServiceOrigin{host, origin.port()},
        .clock = &clock,
        .scheduler = &clock,
        .accessStorage = std::move(access),
        .version = []() -> QCoro::Task<QString> { co_return QStringLiteral("1.4.0+52"); },
    };
}

}  // namespace quil::test
