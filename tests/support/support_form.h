#pragma once

#include "app/quil/data/diagnostics_io.h"
#include "tests/support/test_origin.h"

#include <optional>
#include <string>
#include <vector>

namespace quil::test {

class FakeClock;

// The service's support form page as the support client reads it, and a support client aimed
// at a loopback TLS origin that stands in for the service under its own name.

inline const std::string kSupportCsrf = "Csrf_token-0123456789abcdefABCDE";
inline const std::string kSupportRequestKey = "00112233445566778899aabbccddeeff";
inline const std::string kSupportStartedAt = "1767225600";

// A form page carrying the three hidden fields.
std::string supportFormPage(const std::string& csrf,
                            const std::string& requestKey = kSupportRequestKey,
                            const std::string& startedAt = kSupportStartedAt);
// A "Set-Cookie" value for the csrf cookie.
std::string supportCsrfCookie(const std::string& value);
// The form page as an HTML reply setting `cookies`.
ScriptedReply supportForm(std::vector<std::string> cookies, std::string body);
// A valid form page: the cookie and the fields of kSupportCsrf.
ScriptedReply validSupportForm();
ScriptedReply jsonReply(std::string body);

// A support client's surroundings with the service at `host` on `origin` (trusting its CA),
// driven by `clock`, with version "1.4.0+52".
HttpDiagnosticsBackend::Dependencies supportClientDependencies(
    const TestOrigin& origin, const QString& host, FakeClock& clock,
    std::optional<NativeAccessStorage> access = std::nullopt);

}  // namespace quil::test
