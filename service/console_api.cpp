/*
 * Answers the support console's four calls: activating a device, revoking its grant, listing
 * reports and showing one. Activation runs a request through the code check, the device's stored
 * secret and the owner's approval before it issues a token; the store gets only digests of secret
 * and token. The list and detail calls pass through authorize first, which finds the grant by the
 * token's digest. Wrong codes are the state that requests share here, kept in memory under one
 * mutex, so the counts start at zero with each new object.
 */
#include "service/console_api.h"

#include "service/service_codec.h"
#include "service/service_log.h"
#include "service/service_server.h"
#include "service/service_store.h"
#include "service/service_tokens.h"
#include "service/support_reports.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <regex>

namespace quil::service {

namespace {

// Ends with a slash, since path() joins its tail without adding one.
constexpr std::string_view kBase = "/support/black-box/v1/";
constexpr std::size_t kReporterNameUnits = 80;

const ApiError kInvalidRequest{400, "invalid_request"};
const ApiError kInvalidToken{401, "invalid_token"};
const ApiError kNotFound{404, "not_found"};

std::string path(std::string_view tail) {
    return std::string(kBase) + std::string(tail);
}

// The type is tested first because get_ref throws on a value that is not a string. The pattern
// must match the whole text, not a part of it.
bool matches(const Json& value, const std::regex& pattern) {
    return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), pattern);
}

// Guards both ways an id comes in from outside, the detail path and the cursor, so other text
// never reaches the store as an id.
bool isReportId(const std::string& id) {
    static const std::regex kPattern("[es]:[a-f0-9]{32}|f:[a-f0-9]{12}");
    return std::regex_match(id, kPattern);
}

std::string digestOf(const std::string& secret) {
    return codec::hex(codec::sha256(secret));
}

// "<received_at ms>.<report id>": the last report of a page; the next page starts after it.
std::string cursorText(const SupportReport& report) {
    return std::to_string(report.receivedAt) + "." + report.id;
}

// Reads back what cursorText wrote: "1700000000000.f:0123456789ab" has its dot at 13 and gives
// that time and the id after it. At most 15 characters may stand before the dot, which keeps the
// number well inside 64 bits.
std::optional<ReportCursor> parseCursor(const std::string& text) {
    const auto dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 15) {
        return std::nullopt;
    }
    ReportCursor cursor;
    const auto [end, error] = std::from_chars(text.data(), text.data() + dot, cursor.receivedAt);
    cursor.id = text.substr(dot + 1);
    // from_chars stops quietly at the first character it can't use, so "12x.f:..." is caught by
    // comparing its end with the dot. It also accepts a minus sign, hence the test for a negative
    // time.
    if (error != std::errc() || end != text.data() + dot || cursor.receivedAt < 0 || !isReportId(cursor.id)) {
        return std::nullopt;
    }
    return cursor;
}

// One query parameter given at most once, or an error.
std::expected<std::optional<std::string>, ApiError> parameter(const httplib::Request& request, const char* name) {
    const auto count = request.get_param_value_count(name);
    if (count > 1) {
        return std::unexpected(kInvalidRequest);
    }
    // An absent parameter is a success holding nullopt, distinct from the error for a repeated
    // one; callers have to test both layers.
    return count == 1 ? std::optional(request.get_param_value(name)) : std::nullopt;
}

}  // namespace

void ConsoleApi::addRoutes(ServiceServer& server) {
    // The handlers keep a bare pointer to this object, so it must outlive the server's use of the
    // routes.
    auto bind = [this](void (ConsoleApi::*member)(const httplib::Request&, httplib::Response&)) {
        return [this, member](const httplib::Request& request, httplib::Response& response) {
            (this->*member)(request, response);
        };
    };
    server.add({"POST", path("activate"), "black-box/activate", kJsonBodyLimit, bind(&ConsoleApi::activate)});
    server.add({"POST", path("revoke"), "black-box/revoke", kJsonBodyLimit, bind(&ConsoleApi::revoke)});
    server.add({"GET", path("reports"), "black-box/reports", 0, bind(&ConsoleApi::reports)});
    // The pattern takes exactly one path segment, so it doesn't overlap the list route above;
    // report() relies on the prefix when it cuts out the id.
    server.add({"GET", path("reports/[^/]+"), "black-box/report", 0, bind(&ConsoleApi::report)});
}

void ConsoleApi::activate(const httplib::Request& request, httplib::Response& response) {
    static const std::regex kDevice("[a-f0-9]{64}");
    static const std::regex kSecret("[A-Za-z0-9_-]{43}");
    static const std::regex kCode("[0-9]{4}");
    static const std::regex kBuild("[0-9][0-9A-Za-z._+-]{0,79}");
    const auto body = api::jsonObject(request, kJsonBodyLimit);
    if (!body) {
        return api::replyError(response, body.error());
    }
    const Json& call = *body;
    // Each contains() comes before its lookup, because operator[] on a const Json must not be
    // given a missing key.
    if (!call.contains("device") || !matches(call["device"], kDevice) || !call.contains("secret") ||
        !matches(call["secret"], kSecret) || !call.contains("pin") || !matches(call["pin"], kCode) ||
        !call.contains("build") || !matches(call["build"], kBuild)) {
        return api::replyError(response, kInvalidRequest);
    }
    const std::string deviceId = call["device"];
    const std::string secretDigest = digestOf(call["secret"].get<std::string>());
    const ServiceTime now = m_context.clock.now();
    // The code is checked before the store is asked about the device, so only a caller who knows
    // the code can leave an approval request or learn how a device stands. The result has three
    // outcomes: an error with the seconds to wait, false for a wrong code, true for the right one.
    const auto right = checkCode(call["pin"].get<std::string>(), deviceId, request.remote_addr, now);
    if (!right) {
        api::replyError(response, {429, "too_many_requests"});
        response.set_header("Retry-After", std::to_string(right.error()));
        return;
    }
    if (!*right) {
        return api::replyError(response, {401, "invalid_code"});
    }
    const auto device = m_store.consoleDevice(deviceId);
    if (!device) {
        // The digest sent with this first request is what later activations are compared with, so
        // a device must keep its secret while it waits for approval.
        m_store.requestConsoleDevice(deviceId, secretDigest, now);
        m_context.log.info("console device " + deviceId.substr(0, 16) + " asks for approval");
        return api::replyError(response, {403, "approval_required"});
    }
    // Compared before the approval is looked at, so a caller with the wrong secret gets the same
    // answer whether or not the device is approved.
    if (!codec::sameSecret(device->secretDigest, secretDigest)) {
        return api::replyError(response, {401, "invalid_credentials"});
    }
    if (!device->approved) {
        return api::replyError(response, {403, "approval_required"});
    }
    // 32 bytes are 256 bits, at 6 bits a character 43 characters, the length authorize demands.
    const std::string token = codec::base64Url(codec::randomBytes(32));
    const std::string build = call["build"];
    // Only the digest is kept, so this reply is the one time the token can be handed out; a device
    // that loses it has to activate again.
    m_store.addConsoleToken(digestOf(token), deviceId, build, now);
    m_context.log.info("console device " + deviceId.substr(0, 16) + " activated");
    api::replyJson(response, 200, Json{{"token", token}, {"build", build}});
}

void ConsoleApi::revoke(const httplib::Request& request, httplib::Response& response) {
    // authorize is not used here: it refuses revoked grants and wants the build header, while a
    // repeated revocation has to succeed.
    const auto token = api::bearer(request);
    if (!token) {
        return api::replyError(response, kInvalidToken);
    }
    const auto body = api::jsonObject(request, kJsonBodyLimit);
    if (!body) {
        return api::replyError(response, body.error());
    }
    // A grant revoked before, or never known, answers like a live one: the app retries a failed
    // revocation before anything else, and a refusal would hold its queue for ever.
    if (m_store.revokeConsoleToken(digestOf(*token), m_context.clock.now())) {
        m_context.log.info("console grant revoked");
    }
    api::replyJson(response, 200, Json::object());
}

void ConsoleApi::reports(const httplib::Request& request, httplib::Response& response) {
    if (const auto grant = authorize(request); !grant) {
        return api::replyError(response, grant.error());
    }
    const auto includeServer = parameter(request, "include_server");
    const auto kind = parameter(request, "kind");
    const auto cursorParameter = parameter(request, "cursor");
    // Three layers are read here: !kind means the parameter was repeated, *kind that it was given,
    // **kind its text.
    if (!includeServer || !kind || !cursorParameter ||
        (*includeServer && **includeServer != "0" && **includeServer != "1") ||
        (*kind && **kind != "feedback" && **kind != "error" && **kind != "server")) {
        return api::replyError(response, kInvalidRequest);
    }
    std::optional<ReportCursor> cursor;
    if (*cursorParameter) {
        cursor = parseCursor(**cursorParameter);
        if (!cursor) {
            return api::replyError(response, {400, "invalid_cursor"});
        }
    }
    const bool withServer = includeServer->value_or("0") == "1";
    std::vector<std::string> kinds;
    if (*kind) {
        kinds = {**kind};
    } else {
        kinds = withServer ? std::vector<std::string>{"feedback", "error", "server"}
                           : std::vector<std::string>{"feedback", "error"};
    }
    std::vector<SupportReport> found;
    // Asking for kind "server" without include_server=1 is no error: the store is not asked and
    // the reply is an empty last page.
    if (withServer || kinds != std::vector<std::string>{"server"}) {
        // One report more than a page is asked for, just to learn whether another page follows.
        // With 26 found, the last is dropped and the cursor names the 25th; with 25 or fewer
        // next_cursor is null.
        found = m_store.reports(kinds, cursor, kPageSize + 1);
    }
    const bool more = found.size() > kPageSize;
    // The minimum matters on a short page, where resize to the full page size would add blank
    // reports.
    found.resize(std::min(found.size(), kPageSize));
    Json list = Json::array();
    for (const auto& report : found) {
        list.push_back(reportJson(report));
    }
    api::replyJson(response, 200,
                   Json{{"reports", std::move(list)}, {"next_cursor", more ? Json(cursorText(found.back())) : Json()}},
                   support_reports::kListReplyLimit);
}

void ConsoleApi::report(const httplib::Request& request, httplib::Response& response) {
    if (const auto grant = authorize(request); !grant) {
        return api::replyError(response, grant.error());
    }
    // The prefix is 30 characters long, so "/support/black-box/v1/reports/f:0123456789ab" leaves
    // "f:0123456789ab".
    const std::string id = request.path.substr(path("reports/").size());
    const auto found = isReportId(id) ? m_store.report(id) : std::nullopt;
    // Parsing without exceptions gives a discarded value for broken text, which is no object. A
    // malformed id, an unknown one, a report without details and unreadable details thus all end
    // in the same 404.
    const Json details = found && found->details ? Json::parse(*found->details, nullptr, false) : Json();
    if (!details.is_object()) {
        return api::replyError(response, kNotFound);
    }
    api::replyJson(response, 200,
                   Json{{"report", reportJson(*found)},
                        {"sections", details["sections"]},
                        {"redacted", details["redacted"]},
                        {"truncated", details["truncated"]}},
                   support_reports::kDetailReplyLimit);
}

std::expected<ConsoleTokenRecord, ApiError> ConsoleApi::authorize(const httplib::Request& request) const {
    static const std::regex kToken("[A-Za-z0-9_-]{43}");
    const auto token = api::bearer(request);
    // The header must come exactly once; with two, the build compared below would depend on which
    // one was picked.
    if (!token || !std::regex_match(*token, kToken) || request.get_header_value_count("X-Quil-Build") != 1) {
        return std::unexpected(kInvalidToken);
    }
    const auto record = m_store.consoleToken(digestOf(*token));
    // An unknown token, a revoked one and a wrong build answer alike, so the caller can't tell
    // which it was.
    if (!record || record->revoked || record->build != request.get_header_value("X-Quil-Build")) {
        return std::unexpected(kInvalidToken);
    }
    return *record;
}

Json ConsoleApi::reportJson(const SupportReport& report) const {
    // Stays null, and is sent as null, when the report names no reporter or the store no longer
    // finds that user.
    Json reporter;
    if (report.reporterId) {
        if (const auto user = m_context.store.user(*report.reporterId)) {
            reporter = Json{{"id", user->id}, {"name", codec::cutUtf16(user->name, kReporterNameUnits)}, {"note", ""}};
        }
    }
    return Json{{"id", report.id},
                {"received_at", codec::isoTime(report.receivedAt)},
                {"title", codec::cutUtf16(report.title, 160)},
                {"description", codec::cutUtf16(report.description, 8000)},
                {"platform", codec::cutUtf16(report.platform, 80)},
                {"app_version", codec::cutUtf16(report.appVersion, 80)},
                {"kind", report.kind},
                {"reporter", std::move(reporter)}};
}

std::expected<bool, long> ConsoleApi::checkCode(const std::string& code, const std::string& deviceId,
                                                const std::string& source, ServiceTime now) {
    // The code has one key for every client: a guess at it counts whoever sends it.
    static const std::string kCodeKey = "console-code";
    // Held from the wait check to the counting. If it were released between, guesses sent together
    // could all pass the check before the first was counted.
    std::lock_guard lock(m_guessesMutex);
    // The longest of the three waits wins. While one runs the code is not compared at all, so even
    // the right one is refused, and the try is not counted.
    const long wait = std::max({lockedFor(deviceId, now), m_sourceGuesses.waitFor(source, now),
                                m_codeGuesses.waitFor(kCodeKey, now)});
    if (wait > 0) {
        return std::unexpected(wait);
    }
    if (codec::sameSecret(code, m_context.tokens.consoleCode())) {
        return true;
    }
    // A right code clears none of the counts. With the policies of this class, an address waits 1
    // second after its fifth wrong code and 8 after its eighth; the code itself waits 1 second
    // after the tenth from all clients together.
    m_wrongCodes[deviceId].push_back(now);
    m_sourceGuesses.countWrong(source, now);
    m_codeGuesses.countWrong(kCodeKey, now);
    return false;
}

// A sliding window: only wrong codes from the last 15 minutes count. Looking also tidies up, so
// the map must not be read without the lock.
long ConsoleApi::lockedFor(const std::string& deviceId, ServiceTime now) {
    using namespace std::chrono;
    const auto found = m_wrongCodes.find(deviceId);
    if (found == m_wrongCodes.end()) {
        return 0;
    }
    auto& wrong = found->second;
    while (!wrong.empty() && wrong.front() <= now - kWrongCodeWindow) {
        wrong.pop_front();
    }
    if (wrong.size() < static_cast<std::size_t>(kWrongCodesAllowed)) {
        // An entry with nothing left in the window is removed, so that a device id tried again
        // later doesn't stay in the map for good.
        if (wrong.empty()) {
            m_wrongCodes.erase(found);
        }
        return 0;
    }
    // The device is free once its oldest counted try leaves the window. With wrong codes at
    // minutes 0, 1, 2, 3 and 4, a try at minute 5 is told 600 seconds. Rounding up keeps a client
    // that waits exactly that long from coming too early.
    return std::max<long>(1, static_cast<long>(ceil<seconds>(wrong.front() + kWrongCodeWindow - now).count()));
}

}  // namespace quil::service
