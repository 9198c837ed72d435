/*
 * Tests how the answer to an OpenAI probe is judged, how probe results are written as JSON and
 * which addresses are probed. The judgement depends on the HTTP status and the body text together,
 * so one table pairs them with the expected status, using bodies built from a standard error
 * object. That table compares stored texts, whose exact forms the next test fixes. The remaining
 * tests cover the ordered collection of results and the list of URLs taken from the settings.
 */
#include "app/quil/domain/openai_probe.h"

#include "app/quil/data/service_settings.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <string>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// The API's error object with `members` in place of its defaults.
std::string apiError(const Json& members) {
    // These defaults form the one refusal that counts as ok with a 401. The code is an explicit
    // null here, which is treated like a missing code.
    Json error{{"message", "Missing bearer authentication in header"},
               {"type", "invalid_request_error"},
               {"param", nullptr},
               {"code", nullptr}};
    for (const auto& [key, value] : members.items()) {
        // The text "absent" is a marker that removes the member, so it can't serve as an ordinary
        // value in a case.
        if (value == "absent") {
            error.erase(key);
        } else {
            error[key] = value;
        }
    }
    return Json{{"error", error}}.dump();
}

// Bodies without a usable error object are unexpected even when the status is itself an error: an
// empty body with 500 is not httpError. The same goes for a repeated key, 40 nested lists, or a
// body over 16384 bytes.
TEST(ClassifyOpenAiProbeTest, FirstMatchingRowWins) {
    const std::string region = "unsupported_country_region_territory";
    // Opens a valid refusal and leaves the "pad" text unclosed, so the helpers below can stretch
    // it to a chosen size. The extra member doesn't change the verdict.
    const std::string padded =
        R"({"error":{"message":"Missing bearer authentication in header","type":)"
        R"("invalid_request_error","code":null},"pad":")";
    // Bodies of an exact size in UTF-8; the second ends its padding with U+FFFD, three bytes.
    const auto ofSize = [&padded](std::size_t size) {
        // The 2 stands for the closing quote and brace. With a size of 16384 the whole body is
        // exactly 16384 bytes, the largest accepted.
        return QString::fromStdString(padded + std::string(size - padded.size() - 2, 'x') + "\"}");
    };
    // The 5 is three bytes for U+FFFD plus the closing quote and brace. A body of 16385 bytes is
    // then only 16383 UTF-16 units long, so a limit that counted QString characters would wrongly
    // accept it.
    const auto withReplacement = [&padded](std::size_t size) {
        return QString::fromStdString(padded + std::string(size - padded.size() - 5, 'x')) +
               QChar(0xFFFD) + QStringLiteral("\"}");
    };
    // Among bodies with an error object, the region code or type wins first, whatever the status
    // or message. Next, a 401 with the exact type, an accepted message and no code is ok. Other
    // errors with 401, 403, 429 or 451 are restricted, 404 and 500 are httpError, and 200 is
    // unexpected. The region named only in the message doesn't count.
    const struct {
        const char* name;
        int status;
        QString text;
        ProbeStatus expected;
    } cases[] = {
        {"the expected refusal", 401, QString::fromStdString(apiError({})), ProbeStatus::ok},
        {"the basic-authentication wording", 401,
         QString::fromStdString(
             apiError({{"message", "Missing bearer or basic authentication in header"}})),
         ProbeStatus::ok},
        {"no code at all", 401, QString::fromStdString(apiError({{"code", "absent"}})),
         ProbeStatus::ok},
        {"16384 bytes", 401, ofSize(16384), ProbeStatus::ok},
        {"16385 bytes", 401, ofSize(16385), ProbeStatus::unexpected},
        {"16384 bytes with a replaced byte", 401, withReplacement(16384), ProbeStatus::ok},
        {"16385 bytes with a replaced byte", 401, withReplacement(16385), ProbeStatus::unexpected},
        {"another message", 401,
         QString::fromStdString(apiError({{"message", "Incorrect API key provided"}})),
         ProbeStatus::restricted},
        {"a message with a trailing space", 401,
         QString::fromStdString(
             apiError({{"message", "Missing bearer authentication in header "}})),
         ProbeStatus::restricted},
        {"a code present", 401, QString::fromStdString(apiError({{"code", "invalid_api_key"}})),
         ProbeStatus::restricted},
        {"a code of another type", 401, QString::fromStdString(apiError({{"code", 0}})),
         ProbeStatus::restricted},
        {"another type", 401, QString::fromStdString(apiError({{"type", "authentication_error"}})),
         ProbeStatus::restricted},
        {"the expected refusal with 403", 403, QString::fromStdString(apiError({})),
         ProbeStatus::restricted},
        {"429", 429, QString::fromStdString(apiError({{"code", "rate_limit_exceeded"}})),
         ProbeStatus::restricted},
        {"451", 451, QString::fromStdString(apiError({{"code", "x"}})), ProbeStatus::restricted},
        {"the region code on 403", 403, QString::fromStdString(apiError({{"code", region}})),
         ProbeStatus::regionRestricted},
        {"the region type on 200", 200, QString::fromStdString(apiError({{"type", region}})),
         ProbeStatus::regionRestricted},
        {"the region code on 500", 500, QString::fromStdString(apiError({{"code", region}})),
         ProbeStatus::regionRestricted},
        {"the region code even with the expected message", 401,
         QString::fromStdString(apiError({{"code", region}})), ProbeStatus::regionRestricted},
        {"the region only in the message", 403,
         QString::fromStdString(apiError({{"message", region}})), ProbeStatus::restricted},
        {"an error object on 200", 200, QString::fromStdString(apiError({{"code", "x"}})),
         ProbeStatus::unexpected},
        {"an error object on 500", 500,
         QString::fromStdString(apiError({{"code", "server_error"}})), ProbeStatus::httpError},
        {"an error object on 404", 404, QString::fromStdString(apiError({{"code", "x"}})),
         ProbeStatus::httpError},
        {"a JSON list on 200", 200, QStringLiteral("[]"), ProbeStatus::unexpected},
        {"a JSON list on 401", 401, QStringLiteral(R"([{"error":{}}])"), ProbeStatus::unexpected},
        {"not JSON", 401, QStringLiteral("<html>401</html>"), ProbeStatus::unexpected},
        {"empty", 500, QString(), ProbeStatus::unexpected},
        {"a repeated key", 401, QStringLiteral(R"({"error":{"code":"x"},"error":{"code":null}})"),
         ProbeStatus::unexpected},
        {"an error that is a text", 401,
         QStringLiteral(R"({"error":"Missing bearer authentication in header"})"),
         ProbeStatus::unexpected},
        {"no error", 401, QStringLiteral(R"({"data":[]})"), ProbeStatus::unexpected},
        {"the model list itself", 200, QStringLiteral(R"({"object":"list","data":[]})"),
         ProbeStatus::unexpected},
        {"nested too deep", 401,
         QStringLiteral(R"({"error":{"code":null,"x":%1%2}})")
             .arg(QString(40, QLatin1Char('[')), QString(40, QLatin1Char(']'))),
         ProbeStatus::unexpected},
    };
    for (const auto& c : cases) {
        // Comparing the stored texts makes a failure show words; this works because each status
        // has a text of its own.
        EXPECT_EQ(storedText(classifyOpenAiProbe(c.status, c.text)), storedText(c.expected))
            << c.name;
    }
}

// Written out in full because results are stored under these texts: renaming an enumerator must
// not change them.
TEST(ServiceProbeTest, StoredForms) {
    const struct {
        ProbeStatus status;
        const char* text;
    } statuses[] = {
        {ProbeStatus::ok, "ok"},
        {ProbeStatus::restricted, "restricted"},
        {ProbeStatus::regionRestricted, "region_restricted"},
        {ProbeStatus::httpError, "http_error"},
        {ProbeStatus::timeout, "timeout"},
        {ProbeStatus::dnsError, "dns_error"},
        {ProbeStatus::tlsError, "tls_error"},
        {ProbeStatus::networkError, "network_error"},
        {ProbeStatus::cancelled, "cancelled"},
        {ProbeStatus::notRun, "not_run"},
        {ProbeStatus::unexpected, "unexpected"},
    };
    for (const auto& each : statuses) {
        EXPECT_EQ(storedText(each.status), each.text);
    }
    // The dump is compared as text, so the order of the members is checked along with their
    // values.
    EXPECT_EQ((ServiceProbe{ProbeStatus::ok, 123.456, 401}).toJson().dump(),
              R"({"status":"ok","latency_ms":123.456,"http_code":401})");
    // Latency and HTTP code are left unset and must appear as null, not be dropped from the
    // object.
    EXPECT_EQ((ServiceProbe{.status = ProbeStatus::timeout}).toJson().dump(),
              R"({"status":"timeout","latency_ms":null,"http_code":null})");
}

TEST(ProbeResultsTest, KeysStayInTheOrderOfTheirFirstResult) {
    ProbeResults results;
    EXPECT_TRUE(results.empty());
    // An unknown key gives a null pointer, so callers have to test the result before they use it.
    EXPECT_EQ(results.find(QStringLiteral("openai")), nullptr);
    const ServiceProbe ok{ProbeStatus::ok, 12.5, 200};
    const ServiceProbe cancelled{.status = ProbeStatus::cancelled};
    results.set(QStringLiteral("youtube"), {ok});
    results.set(QStringLiteral("openai"), {cancelled});
    // Setting a key again replaces its list but keeps its place: youtube now has two results and
    // still comes before openai, which was set in between.
    results.set(QStringLiteral("youtube"), {ok, cancelled});
    // Stops the test here, since the next line dereferences the pointer.
    ASSERT_NE(results.find(QStringLiteral("youtube")), nullptr);
    EXPECT_EQ(*results.find(QStringLiteral("youtube")), (std::vector{ok, cancelled}));
    EXPECT_EQ(results.toJson().dump(),
              R"({"youtube":[{"status":"ok","latency_ms":12.5,"http_code":200},)"
              R"({"status":"cancelled","latency_ms":null,"http_code":null}],)"
              R"("openai":[{"status":"cancelled","latency_ms":null,"http_code":null}]})");
    // No results still means an empty object; a default-constructed JSON value would be written as
    // null.
    EXPECT_EQ(ProbeResults().toJson().dump(), "{}");
}

// The same address is listed twice on purpose, giving two probes under the one key openai.
TEST(OpenAiProbesTest, TheModelListTwiceOnThePublicHostOrTheOutsideOrigin) {
    ServiceSettings settings;
    const QString publicUrl = QStringLiteral("https://api.openai.com/v1/models");
    EXPECT_EQ(openAiProbes(settings),
              (ProbeUrls{{QStringLiteral("openai"), {publicUrl, publicUrl}}}));
    // An outside origin replaces host and port together, while https and the path /v1/models stay
    // as they were.
    settings.outsideOrigin = OutsideOrigin{QStringLiteral("127.0.0.1"), 9443};
    const QString moved = QStringLiteral("https://127.0.0.1:9443/v1/models");
    EXPECT_EQ(openAiProbes(settings), (ProbeUrls{{QStringLiteral("openai"), {moved, moved}}}));
}

}  // namespace
}  // namespace quil
