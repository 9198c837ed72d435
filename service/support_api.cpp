/*
 * Answers the HTTP routes under /support/, which share one session scheme: loading the form page
 * mints a csrf secret, stores its hash with a start time and a request key, and hands the secret
 * out both as a cookie and as a hidden field. Handlers that need a session compare the two copies
 * before they act on the content. Uploads that store something then keep a fixed order: check the
 * input, take() its size from the allowance, write to the store, settle() with what was really
 * written. Client JSON is checked here, while support_reports turns it into reports.
 */
#include "service/support_api.h"

#include "service/service_codec.h"
#include "service/service_log.h"
#include "service/service_server.h"
#include "service/service_store.h"
#include "service/service_tokens.h"
#include "service/support_reports.h"
#include "service/support_store.h"
#include "service/upload_allowance.h"
#include "service/web_form.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>

namespace quil::service {

namespace {

constexpr const char* kCookie = "vaziz_feedback_csrf";
constexpr const char* kSpeedHeader = "X-Vaziz-Speed-CSRF";
// Given both to the route and to jsonObject, so the two limits cannot drift apart.
constexpr std::size_t kMeasurementBodyLimit = 16 * 1024;
// Client values sit one or two levels below a detail section's root.
constexpr int kClientDepth = support_reports::kSectionDepth - 4;

const ApiError kForbidden{403, "forbidden"};
const ApiError kInvalidRequest{400, "invalid_request"};

std::string path(std::string_view tail) {
    return "/support/" + std::string(tail);
}

// The pattern must match the whole text. The 32 random bytes that formPage encodes come to 43
// characters without padding, well inside the range.
bool isCsrf(const std::string& text) {
    static const std::regex kPattern("[A-Za-z0-9_-]{32,128}");
    return std::regex_match(text, kPattern);
}

// Both head and body go into the page as they are, so callers must escape whatever did not come
// from this service.
void replyPage(httplib::Response& response, const std::string& head, const std::string& body) {
    response.status = 200;
    response.set_header("Cache-Control", "no-store");
    response.set_content("<!doctype html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
                         "<title>Поддержка Quil VPN</title>\n" +
                             head + "</head>\n<body>\n<main>\n" + body + "</main>\n</body>\n</html>\n",
                         "text/html; charset=utf-8");
}

// Serves a first submission and a resent one alike. The meta tag appears only when the stored
// report still holds a site check with an id.
void replyThanks(httplib::Response& response, const SupportReport& report) {
    const auto siteCheck = support_reports::siteDiagnosticId(report);
    const std::string head =
        siteCheck ? "<meta name=\"quil-site-diagnostic-id\" content=\"" + web_form::escapeHtml(*siteCheck) + "\">\n"
                  : std::string();
    replyPage(response, head,
              "<div class=\"card thanks\">\n<h1>Сообщение отправлено.</h1>\n<p>Спасибо! Номер обращения: " +
                  web_form::escapeHtml(report.id) + ".</p>\n</div>\n");
}

// Both ends are included: 0 and largest pass, -1 fails. Integers are compared as doubles.
bool isNumberWithin(const Json& value, double largest) {
    return value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() >= 0 &&
           value.get<double>() <= largest;
}

// An explicit null counts as absent. The order matters: operator[] on a const Json must not be
// given a missing key, so contains() comes first.
bool isAbsentOrWithin(const Json& record, const char* key, double largest) {
    return !record.contains(key) || record[key].is_null() || isNumberWithin(record[key], largest);
}

bool isOneOf(const Json& value, const std::set<std::string>& allowed) {
    return value.is_string() && allowed.contains(value.get<std::string>());
}

// The status is required, the other two fields are optional. An http_code must be a JSON integer
// from 100 to 599, so 403 passes while 403.0 and "403" do not.
bool isProbeResult(const Json& entry) {
    static const std::set<std::string> kStatuses{"ok",      "restricted",    "region_restricted", "http_error",
                                                 "timeout", "dns_error",     "tls_error",         "network_error",
                                                 "cancelled", "not_run",     "unexpected"};
    if (!entry.is_object() || !entry.contains("status") || !isOneOf(entry["status"], kStatuses)) {
        return false;
    }
    const bool codeValid = !entry.contains("http_code") || entry["http_code"].is_null() ||
                           (entry["http_code"].is_number_integer() && entry["http_code"].get<long long>() >= 100 &&
                            entry["http_code"].get<long long>() <= 599);
    return codeValid && isAbsentOrWithin(entry, "latency_ms", 120000);
}

// A measurement as the app's journal keeps it, checked as its report form is.
bool isMeasurementRecord(const Json& record) {
    // Checks the shape only: in 2024-05-06T07:08:09Z the part between T and Z has 8 characters,
    // the least allowed, and fractions of a second may add up to 12 more.
    static const std::regex kStarted(R"(\d{4}-\d{2}-\d{2}T[0-9:.]{8,20}Z)");
    // At most 40 characters, starting with a digit, such as 1.4.0+52. isAppVersion in
    // support_reports.cpp uses the same pattern, so a change belongs in both.
    static const std::regex kVersion("[0-9][0-9.a-zA-Z+_-]{0,39}");
    static const std::set<std::string> kPlatforms{"android", "ios", "macos", "windows", "linux"};
    static const std::set<std::string> kModes{"smart", "dynamic", "frankfurt", "direct", "unknown"};
    static const std::set<std::string> kStatuses{"complete", "partial", "cancelled", "failed", "interrupted"};
    static const std::set<std::string> kServices{"youtube", "instagram", "telegram", "openai"};
    const auto text = [&](const char* key, const std::regex& pattern) {
        return record.contains(key) && record[key].is_string() &&
               std::regex_match(record[key].get_ref<const std::string&>(), pattern);
    };
    const auto flag = [&](const char* key) { return record.contains(key) && record[key].is_boolean(); };
    // A record still marked as running is refused. Each contains() has to stay in front of its
    // lookup, since record is const. The two speeds and the latency may be missing or null, but
    // duration_ms must be a number from 0 to 180000.
    if ((record.contains("_running") && record["_running"] == true) || !record.contains("schema") ||
        record["schema"] != 1 || !text("started_at", kStarted) ||
        !text("app_version", kVersion) || !record.contains("platform") || !isOneOf(record["platform"], kPlatforms) ||
        !record.contains("mode") || !isOneOf(record["mode"], kModes) || !record.contains("status") ||
        !isOneOf(record["status"], kStatuses) || !flag("vpn_connected") || !flag("route_changed") ||
        !isAbsentOrWithin(record, "download_mbps", 100000) || !isAbsentOrWithin(record, "upload_mbps", 100000) ||
        !isAbsentOrWithin(record, "latency_ms", 120000) || !record.contains("duration_ms") ||
        !isNumberWithin(record["duration_ms"], 180000) || !record.contains("services") ||
        !record["services"].is_object()) {
        return false;
    }
    // An empty services object passes, and so does an empty list for a known service. An unknown
    // service name or a third result fails the record.
    return std::ranges::all_of(record["services"].items(), [](const auto& service) {
        return kServices.contains(service.key()) && service.value().is_array() && service.value().size() <= 2 &&
               std::ranges::all_of(service.value(), isProbeResult);
    });
}

// The installation a record names, which the allowance takes as its device.
std::optional<std::string> installationOf(const Json& record) {
    // A missing or malformed id is not an error here: the caller then passes no device to take(),
    // just the peer.
    const auto found = record.find("installation_id");
    if (found == record.end() || !found->is_string() ||
        !isHexId(found->get_ref<const std::string&>())) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// A client value sent as JSON text in a form field: an object within the detail bounds.
std::optional<Json> formObject(const std::map<std::string, std::string>& fields, const char* name) {
    // Has three outcomes the caller must tell apart: nullopt when the field was not sent, a
    // discarded value when it was sent but is unusable, and otherwise the object. Test
    // is_discarded() before looking inside.
    const auto found = fields.find(name);
    if (found == fields.end()) {
        return std::nullopt;
    }
    Json value = api::parseBounded(found->second, kClientDepth);
    if (!value.is_object() || !support_reports::fitsDetails(value, kClientDepth)) {
        return Json(Json::value_t::discarded);
    }
    return value;
}

}  // namespace

// The download body is made once, 2 MiB for the life of the object, and is const, so concurrent
// requests can read it without a lock. The store is held by reference and must outlive this
// object.
SupportApi::SupportApi(ServiceContext context, SupportStore& store)
    : m_context(std::move(context)), m_store(store), m_downloadBody(codec::randomBytes(kDownloadBytes)) {}

void SupportApi::addRoutes(ServiceServer& server) {
    // Turns a member function into a route handler. The handlers capture this, so the object must
    // stay alive and in place for as long as the server can call them.
    auto bind = [this](void (SupportApi::*member)(const httplib::Request&, httplib::Response&)) {
        return [this, member](const httplib::Request& request, httplib::Response& response) {
            (this->*member)(request, response);
        };
    };
    server.add({"GET", "/support/", "support/form", 0, bind(&SupportApi::formPage)});
    server.add({"POST", path("submit"), "support/submit", kSubmitBodyLimit, bind(&SupportApi::submit)});
    server.add({"POST", path("app-events"), "support/app-events", kEventBodyLimit, bind(&SupportApi::appEvents)});
    server.add({"GET", path("ping"), "support/ping", 0,
                [](const httplib::Request&, httplib::Response& response) { api::replyText(response, "ok"); }});
    server.add({"GET", path("speed/download"), "support/speed/download", 0, bind(&SupportApi::download)});
    server.add({"POST", path("speed/upload"), "support/speed/upload", kUploadLimit, bind(&SupportApi::upload)});
    server.add({"POST", path("measurements"), "support/measurements", kMeasurementBodyLimit,
                bind(&SupportApi::measurements)});
}

void SupportApi::formPage(const httplib::Request& request, httplib::Response& response) {
    // Loading the page needs no session, so the charge comes before anything is stored. Each page
    // costs 1 against the peer, and no device is named because none is known yet.
    if (const auto taken =
            m_context.uploads.take(kFormPages, std::nullopt, UploadAllowance::peerOf(request), 1);
        !taken) {
        return UploadAllowance::reply(response, taken.error());
    }
    const ServiceTime now = m_context.clock.now();
    const std::string csrf = codec::base64Url(codec::randomBytes(32));
    const std::string requestKey = codec::randomId();
    // Whole seconds, rounded down: 1700000000999 ms becomes 1700000000. The same number goes into
    // the store and the hidden field, and submit compares the two.
    const long long startedAt = millisOf(now) / 1000;
    // The store gets the SHA-256 of the secret rather than the secret itself. formSession must
    // hash and hex-encode in the same way to find the session again.
    m_store.addFormSession(codec::hex(codec::sha256(csrf)), startedAt, requestKey, now);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(SupportStore::kSessionLifetime).count();
    // The path covers all the support routes, so one cookie serves the form and the speed test.
    // HttpOnly hides it from scripts, and SameSite=Strict keeps browsers from attaching it to
    // requests that start on other sites. Max-Age follows the store's session lifetime.
    response.set_header("Set-Cookie", std::string(kCookie) + "=" + csrf + "; Path=/support/; Max-Age=" +
                                          std::to_string(seconds) + "; Secure; HttpOnly; SameSite=Strict");
    // The inserted values are encoded bytes, ids and numbers, which hold no markup, so they are
    // not escaped. The browser's maxlength counts UTF-16 units, the unit submit also counts in.
    replyPage(response, "",
              "<h1>Сообщить о проблеме</h1>\n"
              "<form class=\"card\" method=\"post\" action=\"/support/submit\">\n"
              "<input type=\"hidden\" name=\"csrf\" value=\"" + csrf + "\">\n"
              "<input type=\"hidden\" name=\"request_key\" value=\"" + requestKey + "\">\n"
              "<input type=\"hidden\" name=\"started_at\" value=\"" + std::to_string(startedAt) + "\">\n"
              "<label>Что случилось?<textarea name=\"description\" required maxlength=\"" +
              std::to_string(kDescriptionUnits) + "\"></textarea></label>\n"
              "<input type=\"hidden\" name=\"mode_proof\" value=\"\">\n"
              "<button type=\"submit\">Отправить</button>\n"
              "</form>\n");
}

void SupportApi::submit(const httplib::Request& request, httplib::Response& response) {
    if (api::mediaType(request.get_header_value("Content-Type")) != "application/x-www-form-urlencoded") {
        return api::replyError(response, {415, "unsupported_media_type"});
    }
    const auto fields = web_form::parse(request.body);
    if (!fields) {
        return api::replyError(response, kInvalidRequest);
    }
    // A missing field reads as an empty string. The checks below refuse that for csrf, started_at,
    // request_key and description, so no separate presence test is needed.
    const auto field = [&](const char* name) {
        const auto found = fields->find(name);
        return found == fields->end() ? std::string() : found->second;
    };
    const auto started = formSession(request, field("csrf"));
    const std::string requestKey = field("request_key");
    const ServiceTime now = m_context.clock.now();
    // The session is tested first because the next term dereferences it. started_at is compared as
    // text, so 01700000000 does not match 1700000000.
    if (!started || field("started_at") != std::to_string(*started) || !isHexId(requestKey) ||
        !m_store.requestKeyIssued(requestKey, now)) {
        return api::replyError(response, kForbidden);
    }
    // A report sent again (its confirmation was lost) is confirmed as it was first made.
    if (const auto made = m_store.reportOfRequestKey(requestKey)) {
        // Returning here, before the description is read and before the allowance is charged,
        // means a resend costs nothing and cannot alter the stored report.
        return replyThanks(response, *made);
    }
    // Trimmed before counting, so a description of blanks alone comes to 0 units and is refused.
    const std::string description = codec::trimUnicode(field("description"));
    const long units = codec::utf16Units(description);
    const auto clientInfo = formObject(*fields, "client_info");
    const auto siteDiagnostic = formObject(*fields, "site_diagnostic");
    // is_discarded() must be tested before contains() and the lookups. The site check needs a
    // well-formed id because replyThanks hands it back in the page, whereas client_info may be
    // left out altogether.
    if (units < 1 || units > kDescriptionUnits || (clientInfo && clientInfo->is_discarded()) ||
        (siteDiagnostic && (siteDiagnostic->is_discarded() || !siteDiagnostic->contains("id") ||
                            !(*siteDiagnostic)["id"].is_string() || !isHexId((*siteDiagnostic)["id"].get<std::string>())))) {
        return api::replyError(response, kInvalidRequest);
    }
    const support_reports::Submission submission{description, clientInfo.value_or(Json::object()), siteDiagnostic,
                                                 reporter(request)};
    const SupportReport report =
        support_reports::fromSubmission(m_store.freshReportId("f:"), submission, now);
    // Charged by the size of the finished report, not of the form body, with the signed-in
    // reporter in the place of the device. A refusal leaves the store untouched.
    const auto taken = m_context.uploads.take(kReportUploads, submission.reporterId,
                                              UploadAllowance::peerOf(request), storedSize(report));
    if (!taken) {
        return UploadAllowance::reply(response, taken.error());
    }
    const SupportReport made = m_store.submitReport(requestKey, report);
    // If another request with the same key was stored in the meantime, submitReport returns that
    // report with a different id. This one then wrote nothing, and the charge is settled at 0.
    m_context.uploads.settle(*taken, made.id == report.id ? storedSize(made) : 0);
    m_context.log.info("support report " + made.id + (submission.reporterId ? " from a user" : " (anonymous)"));
    replyThanks(response, made);
}

void SupportApi::appEvents(const httplib::Request& request, httplib::Response& response) {
    if (!speedSession(request)) {
        return api::replyError(response, kForbidden);
    }
    const auto body = api::jsonObject(request, kEventBodyLimit);
    if (!body) {
        return api::replyError(response, body.error());
    }
    // A wrong schema or a 41st event refuses the whole batch, unlike a bad single event, which the
    // loop below just skips.
    if (!body->contains("schema") || (*body)["schema"] != 1 || !body->contains("events") || !(*body)["events"].is_array() ||
        (*body)["events"].size() > kEventsPerUpload) {
        return api::replyError(response, kInvalidRequest);
    }
    const ServiceTime now = m_context.clock.now();
    const auto owner = reporter(request);
    Json acknowledged = Json::array();
    std::set<std::string> seen;
    std::vector<UploadedEvent> kept;
    std::optional<std::string> device;
    std::size_t size = 0;
    for (const auto& event : (*body)["events"]) {
        // The insert into seen comes last, so only well-formed ids enter the set. With ids A, A
        // and a malformed one, A is kept and acknowledged once and the rest are skipped.
        if (!event.is_object() || !event.contains("id") || !event["id"].is_string() ||
            !isHexId(event["id"].get<std::string>()) || !seen.insert(event["id"].get<std::string>()).second) {
            continue;
        }
        acknowledged.push_back(event["id"]);
        // Each event is kept as JSON text together with a report, which is empty unless the event
        // is a failed operation.
        kept.push_back({event["id"].get<std::string>(), event.dump(), support_reports::fromFailedEvent(event, owner, now)});
        size += storedSize(kept.back());
        // The app's batches come from one installation's journal.
        if (!device) {
            device = installationOf(event);
        }
    }
    // The batch is charged as a whole: if it does not fit, none of its events is stored or
    // acknowledged.
    const auto taken =
        m_context.uploads.take(kEventUploads, device, UploadAllowance::peerOf(request), size);
    if (!taken) {
        return UploadAllowance::reply(response, taken.error());
    }
    // storeEvents returns the amount to settle, which may differ from the size taken above. The
    // ids in the reply do not depend on it.
    m_context.uploads.settle(*taken, m_store.storeEvents(owner, kept, now));
    api::replyJson(response, 200, Json{{"saved", true}, {"ids", std::move(acknowledged)}});
}

void SupportApi::download(const httplib::Request& request, httplib::Response& response) {
    if (!speedSession(request)) {
        return api::replyError(response, kForbidden);
    }
    response.status = 200;
    // A cached copy would time the cache instead of the connection.
    response.set_header("Cache-Control", "no-store");
    response.set_content(m_downloadBody, "application/octet-stream");
}

void SupportApi::upload(const httplib::Request& request, httplib::Response& response) {
    if (!speedSession(request)) {
        return api::replyError(response, kForbidden);
    }
    if (api::mediaType(request.get_header_value("Content-Type")) != "application/octet-stream") {
        return api::replyError(response, {415, "unsupported_media_type"});
    }
    // The transfer itself is the point of this request: the body is neither examined nor stored,
    // so no allowance is taken.
    api::replyText(response, "ok");
}

void SupportApi::measurements(const httplib::Request& request, httplib::Response& response) {
    if (!speedSession(request)) {
        return api::replyError(response, kForbidden);
    }
    const auto record = api::jsonObject(request, kMeasurementBodyLimit);
    if (!record) {
        return api::replyError(response, record.error());
    }
    if (!record->contains("id") || !(*record)["id"].is_string() || !isHexId((*record)["id"].get<std::string>())) {
        return api::replyError(response, kInvalidRequest);
    }
    // A record with a good id is kept and confirmed even when its content fails the checks: the
    // app sends its oldest record first and would otherwise never get past it.
    const std::string id = (*record)["id"];
    // The size charged and stored is that of the JSON written out again, which can differ from the
    // body as it was sent.
    const std::string text = record->dump();
    const auto taken = m_context.uploads.take(kMeasurementUploads, installationOf(*record),
                                              UploadAllowance::peerOf(request), text.size());
    if (!taken) {
        return UploadAllowance::reply(response, taken.error());
    }
    // The outcome of the content check is stored beside the text instead of deciding whether to
    // store it. When the store reports nothing new, the charge is settled at 0 and the app still
    // gets its confirmation.
    const bool isNew =
        m_store.storeMeasurement(id, text, isMeasurementRecord(*record), m_context.clock.now());
    m_context.uploads.settle(*taken, isNew ? text.size() : 0);
    api::replyJson(response, 200, Json{{"saved", true}, {"id", id}});
}

bool SupportApi::speedSession(const httplib::Request& request) const {
    // get_header_value returns a single value, so a request that repeats the header is refused
    // rather than judged by one of its copies.
    if (request.get_header_value_count(kSpeedHeader) != 1) {
        return false;
    }
    return formSession(request, request.get_header_value(kSpeedHeader)).has_value();
}

std::optional<long long> SupportApi::formSession(const httplib::Request& request, const std::string& csrf) const {
    const auto cookie = web_form::cookie(request, kCookie);
    // A browser sends the cookie by itself, so the cookie alone proves nothing; the caller must
    // also repeat the secret in the form or header. The shape is checked before the comparison and
    // the store lookup.
    if (!cookie || !isCsrf(csrf) || !codec::sameSecret(*cookie, csrf)) {
        return std::nullopt;
    }
    return m_store.liveSessionStart(codec::hex(codec::sha256(csrf)), m_context.clock.now());
}

// A request without a valid grant is not refused but treated as anonymous.
std::optional<std::string> SupportApi::reporter(const httplib::Request& request) const {
    const auto user = m_context.authorize(request);
    return user ? std::optional(user->id) : std::nullopt;
}

}  // namespace quil::service
