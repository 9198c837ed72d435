/*
 * Builds support reports from a submitted form, from a failed app event or from fixed samples, and
 * reads the site check's id back out of one. A report's details are JSON text with a list of
 * titled sections plus the flags redacted and truncated; detailsText writes this shape and
 * siteDiagnosticId relies on it, so section ids and keys must agree between them. Oversized input
 * is handled in two ways: a submission is trimmed piece by piece until it fits, whereas a failed
 * event loses its details altogether and keeps its description.
 */
#include "service/support_reports.h"

#include "service/service_codec.h"
#include "service/service_tokens.h"

#include <algorithm>
#include <regex>

namespace quil::service::support_reports {

namespace {

// The limits here count UTF-16 units, not bytes, and a text of exactly the limit still fits.
constexpr std::size_t kKeyUnits = 256;
constexpr std::size_t kTextUnits = 65536;
constexpr std::size_t kTitleUnits = 160;
constexpr std::size_t kFieldUnits = 80;

struct Section {
    std::string id;
    std::string title;
    Json data;
};

// Counts containers as well as what they hold, but not keys: {"a":1,"b":[2,3]} gives 5, one each
// for the object, a, the list, 2 and 3. It recurses as deep as the value goes, so input should
// have passed a depth check first.
long valuesIn(const Json& value) {
    long count = 1;
    if (value.is_structured()) {
        for (const auto& item : value) {
            count += valuesIn(item);
        }
    }
    return count;
}

// The sections keep the order given. Their ids are read back by code, the titles are for display.
std::string detailsText(const std::vector<Section>& sections, bool redacted, bool truncated) {
    Json list = Json::array();
    for (const auto& section : sections) {
        list.push_back(Json{{"id", section.id}, {"title", section.title}, {"data", section.data}});
    }
    return Json{{"sections", std::move(list)}, {"redacted", redacted}, {"truncated", truncated}}.dump();
}

bool isAppVersion(const Json& value) {
    static const std::regex kVersion("[0-9][0-9.a-zA-Z+_-]{0,39}");
    return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), kVersion);
}

// A short code of an event field: letters, digits and a few marks, as the app's whitelists give.
std::optional<std::string> codeOf(const Json& record, const char* key) {
    // A value that does not match is dropped, not shortened. As spaces and line breaks are not
    // allowed, a code cannot add lines of its own to the description built in fromFailedEvent.
    static const std::regex kCode("[A-Za-z0-9_.:+-]{1,64}");
    if (!record.contains(key) || !record[key].is_string() ||
        !std::regex_match(record[key].get_ref<const std::string&>(), kCode)) {
        return std::nullopt;
    }
    return record[key].get<std::string>();
}

std::string platformOf(const Json& value) {
    // Anything else becomes an empty string, including names with capitals: macos is kept, macOS
    // is not.
    static const std::regex kPlatform("[a-z0-9_-]{1,80}");
    return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), kPlatform)
               ? value.get<std::string>()
               : std::string();
}

// The events drop from the oldest until everything fits; then, still too large, the snapshot,
// the last measurement and last the site check.
bool trimToBounds(Json& snapshot, Json& events, Json& measurements) {
    const auto sizeOf = [](const Json& value) { return value.dump().size(); };
    std::vector<std::size_t> eventBytes;
    std::vector<long> eventValues;
    for (const auto& event : events) {
        // The extra byte stands for the comma between events.
        eventBytes.push_back(sizeOf(event) + 1);
        eventValues.push_back(valuesIn(event));
    }
    std::size_t bytes = sizeOf(snapshot) + sizeOf(measurements) + 512;
    // The added 1 is the events list itself, which valuesIn would count along with its entries.
    long values = valuesIn(snapshot) + valuesIn(measurements) + 1;
    for (std::size_t i = 0; i < eventBytes.size(); ++i) {
        bytes += eventBytes[i];
        values += eventValues[i];
    }
    const auto fits = [&]() { return bytes <= kSectionBytes && values <= kDetailValues; };
    bool truncated = false;
    std::size_t dropped = 0;
    // Running totals save writing the JSON out again after each drop. With events of 400, 300 and
    // 200 bytes and a total 500 over the limit, dropping the first frees 401 and leaves 99 too
    // many, dropping the second frees 301, and the third stays. Dropping from the front relies on
    // the list running from oldest to newest.
    while (!fits() && dropped < eventBytes.size()) {
        bytes -= eventBytes[dropped];
        values -= eventValues[dropped];
        ++dropped;
        truncated = true;
    }
    // One erase after the loop moves the remaining events once instead of once per drop.
    events.erase(events.begin(), events.begin() + static_cast<long>(dropped));
    if (!fits()) {
        bytes -= sizeOf(snapshot);
        // The empty object that replaces the snapshot still counts as one value, hence the 1 kept
        // back: a snapshot of 30 values lowers the total by 29. Both totals must be lowered before
        // the snapshot is overwritten.
        values -= valuesIn(snapshot) - 1;
        snapshot = Json::object();
        truncated = true;
    }
    // The order of the keys is the order of sacrifice, so the site check survives when dropping
    // the measurement is enough. The bytes of the key itself are not subtracted, which leaves the
    // estimate slightly high.
    for (const char* key : {"last_measurement", "site_diagnostic"}) {
        if (!fits() && measurements.contains(key)) {
            bytes -= sizeOf(measurements[key]);
            values -= valuesIn(measurements[key]);
            measurements.erase(key);
            truncated = true;
        }
    }
    return truncated;
}

Json stage(const char* name, const char* status, int duration) {
    return Json{{"stage", name}, {"status", status}, {"duration_ms", duration}};
}

}  // namespace

// maxDepth is the number of levels allowed below this value. [[1]] needs 2: with 1, the inner list
// gets 0 and the number -1, which fails. The check stops at that point, so deeply nested input
// cannot drive the recursion further.
bool fitsDetails(const Json& value, int maxDepth) {
    if (maxDepth < 0) {
        return false;
    }
    if (value.is_string()) {
        return codec::utf16Units(value.get_ref<const std::string&>()) <= static_cast<long>(kTextUnits);
    }
    if (value.is_object()) {
        return std::ranges::all_of(value.items(), [maxDepth](const auto& item) {
            return codec::utf16Units(item.key()) <= static_cast<long>(kKeyUnits) && fitsDetails(item.value(), maxDepth - 1);
        });
    }
    if (value.is_array()) {
        return std::ranges::all_of(value, [maxDepth](const Json& item) { return fitsDetails(item, maxDepth - 1); });
    }
    // Numbers, booleans and null have no size limit of their own. A discarded value would pass
    // too, so callers make sure they have real JSON first.
    return true;
}

SupportReport fromSubmission(std::string id, const Submission& submission, ServiceTime now) {
    // Must be an object; submit passes an empty one when the form sent no client_info.
    const Json& info = submission.clientInfo;
    Json snapshot = Json::object();
    Json events = Json::array();
    Json measurements = Json::object();
    for (const auto& [key, value] : info.items()) {
        // Sorts the client's values into three sections. A recent_app_events that is not a list is
        // replaced by an empty one, since trimToBounds erases from it as a list, and any key not
        // named here lands in the snapshot.
        if (key == "recent_app_events") {
            events = value.is_array() ? value : Json::array();
        } else if (key == "last_measurement") {
            measurements["last_measurement"] = value;
        } else {
            snapshot[key] = value;
        }
    }
    std::string title = "Сообщение о проблеме";
    if (submission.siteDiagnostic) {
        measurements["site_diagnostic"] = *submission.siteDiagnostic;
        // A missing target_host yields null, which fails the string test below and leaves the
        // general title in place.
        const Json& host = submission.siteDiagnostic->contains("target_host") ? (*submission.siteDiagnostic)["target_host"]
                                                                               : Json();
        if (host.is_string()) {
            // The limit covers the 15 characters of the prefix too, leaving 145 units for the
            // host.
            title = codec::cutUtf16("Проверка сайта " + host.get<std::string>(), kTitleUnits);
        }
    }
    // Has to run before the sections are moved into detailsText, and its result becomes the
    // truncated flag there.
    const bool truncated = trimToBounds(snapshot, events, measurements);

    SupportReport report;
    report.id = std::move(id);
    report.receivedAt = millisOf(now);
    report.kind = "feedback";
    report.title = std::move(title);
    report.description = submission.description;
    // Platform and version are read from the client's original values, not from the snapshot, so
    // they survive even when trimming has emptied it.
    report.platform = info.contains("platform") ? platformOf(info["platform"]) : std::string();
    report.appVersion = info.contains("app_version") && isAppVersion(info["app_version"])
                            ? info["app_version"].get<std::string>()
                            : std::string();
    report.reporterId = submission.reporterId;
    report.details = detailsText({{"snapshot", "Снимок состояния", std::move(snapshot)},
                                  {"events", "События приложения", std::move(events)},
                                  {"measurements", "Замер и проверка сайта", std::move(measurements)}},
                                 false, truncated);
    return report;
}

std::optional<SupportReport> fromFailedEvent(const Json& record, const std::optional<std::string>& reporterId,
                                             ServiceTime now) {
    // Other kinds of event give no report; appEvents still stores them as plain events. The id is
    // checked because the report's own id is built from it.
    if (!record.contains("event") || record["event"] != "operationFailed" || !record.contains("id") ||
        !record["id"].is_string() || !isHexId(record["id"].get<std::string>())) {
        return std::nullopt;
    }
    const auto action = codeOf(record, "action");
    std::string description;
    // Adds one line per value that is present, with a line break between lines but none at the
    // start or end.
    const auto line = [&](const char* label, const std::optional<std::string>& value) {
        if (value) {
            description += (description.empty() ? "" : "\n") + std::string(label) + ": " + *value;
        }
    };
    line("Действие", action);
    line("Этап", codeOf(record, "failure_stage"));
    const auto kind = codeOf(record, "error_kind");
    const auto cause = codeOf(record, "cause_type");
    // With both codes the line reads like "unexpected (unknown)". With just a cause, the cause
    // stands alone, and with neither the line is left out.
    line("Ошибка", kind ? std::optional(*kind + (cause ? " (" + *cause + ")" : "")) : cause);
    line("Режим", codeOf(record, "mode"));
    line("Состояние", codeOf(record, "state"));
    line("Время события", codeOf(record, "at"));

    SupportReport report;
    // Derived from the event's id rather than drawn at random, so the same event sent twice yields
    // the same report id.
    report.id = "e:" + record["id"].get<std::string>();
    report.receivedAt = millisOf(now);
    report.kind = "error";
    report.title = action ? "Сбой операции «" + *action + "»" : "Сбой операции";
    report.description = description.empty() ? "Событие без подробностей." : description;
    report.platform = record.contains("platform") ? platformOf(record["platform"]) : std::string();
    report.appVersion = record.contains("app_version") && isAppVersion(record["app_version"])
                            ? record["app_version"].get<std::string>()
                            : std::string();
    report.reporterId = reporterId;
    // Works on a copy, since the record is const. erase() returns how many entries it removed, so
    // redacted is set only if the event really named an installation.
    Json event = record;
    const bool redacted = event.erase("installation_id") != 0;
    // The depth check comes first and bounds the recursion of valuesIn. An event over one of the
    // limits is not trimmed: details stay unset and the report keeps its title and description.
    if (fitsDetails(event, kSectionDepth) && valuesIn(event) <= kDetailValues && event.dump().size() <= kSectionBytes) {
        report.details = detailsText({{"event", "Событие приложения", std::move(event)}}, redacted, false);
    }
    return report;
}

// Sample reports dated backwards from now. The ids are drawn afresh on each call, so a second call
// yields another set rather than the same reports.
std::vector<SupportReport> seeded(ServiceTime now) {
    using std::chrono::hours;
    // Version and build number joined by a plus sign, a form isAppVersion accepts.
    const std::string version = std::string(QUIL_SERVICE_APP_VERSION) + "+" + std::to_string(QUIL_SERVICE_APP_BUILD);
    const auto at = [&](hours before) { return millisOf(now - before); };
    // Fills the fields the samples share and leaves details and reporterId unset; samples with
    // details add them afterwards.
    const auto report = [&](std::string kind, hours before, std::string title, std::string description) {
        SupportReport made;
        made.id = "s:" + codec::randomId();
        made.receivedAt = at(before);
        made.kind = std::move(kind);
        made.title = std::move(title);
        made.description = std::move(description);
        made.platform = "macos";
        made.appVersion = version;
        return made;
    };
    // Mirrors what a submission's snapshot section holds, with both times set to the moment the
    // report was received.
    const auto snapshot = [&](hours before, const char* mode) {
        return Json{{"platform", "macos"},
                    {"browser_time", codec::isoTime(at(before))},
                    {"current_snapshot",
                     {{"schema", 1},
                      {"captured_at", codec::isoTime(at(before))},
                      {"platform", "macos"},
                      {"timezone_offset_minutes", 180},
                      {"vpn_state", "connected"},
                      {"selected_mode", mode},
                      {"active_mode", mode}}},
                    {"app_version", version}};
    };
    // Has the fields isMeasurementRecord asks for; the samples vary the age, the route change and
    // the services.
    const auto measurement = [&](hours before, bool routeChanged, Json services) {
        return Json{{"schema", 1},
                    {"id", codec::randomId()},
                    {"started_at", codec::isoTime(at(before))},
                    {"platform", "macos"},
                    {"app_version", version},
                    {"mode", "smart"},
                    {"vpn_connected", true},
                    {"route_changed", routeChanged},
                    {"status", "partial"},
                    {"download_mbps", 48.2},
                    {"upload_mbps", 11.7},
                    {"latency_ms", 63.4},
                    {"duration_ms", 9400},
                    {"services", std::move(services)}};
    };
    std::vector<SupportReport> reports;

    // A site check: the console answers from its stored result.
    SupportReport site = report("feedback", hours(1), "Проверка сайта example.com",
                                "Режим: Smart Adaptive\nСайт example.com не открывается через VPN.");
    // The four durations add up to the 451 ms given for the whole check below: 42 + 61 + 118 +
    // 230.
    Json stages = Json::array({stage("dns", "ok", 42), stage("tcp", "ok", 61), stage("tls", "ok", 118),
                               stage("http", "error", 230)});
    // The extra fields are set by position, so reordering the stages means changing these indexes
    // as well.
    stages[0]["dns_address_count"] = 2;
    stages[3]["error_kind"] = "http_status";
    stages[3]["http_code"] = 403;
    const Json check{{"schema", 1},
                     {"id", codec::randomId()},
                     {"target_host", "example.com"},
                     {"started_at", codec::isoTime(at(hours(1)))},
                     {"duration_ms", 451},
                     {"stages", std::move(stages)},
                     {"conclusion",
                      "Сайт ответил HTTP 403: возможны защита от автоматических запросов или ограничение доступа. "
                      "Это само по себе не означает сбой VPN. Проверено через текущую сеть устройства; правило "
                      "маршрута и выходной IP не определялись."},
                     {"conclusion_kind", "http_error"},
                     {"scope", "device"},
                     {"connection", {{"mode", "smart"}, {"vpn_connected", true}, {"route_changed", false}, {"app_version", version}}}};
    // Stores the check under the section id and key that siteDiagnosticId looks for, so its id can
    // be read back from this sample.
    site.details = detailsText({{"snapshot", "Снимок состояния", snapshot(hours(1), "smart")},
                                {"events", "События приложения", Json::array()},
                                {"measurements", "Замер и проверка сайта", Json{{"site_diagnostic", check}}}},
                               false, false);
    reports.push_back(std::move(site));

    // A failed name lookup through an exit node, seen by the service's own check.
    SupportReport dns = report("server", hours(2), "Velmor: проверка DNS через узел Frankfurt",
                               "Контрольный запрос имени через выходной узел получил ответ NXDOMAIN.");
    // The rcode 3 is the DNS code for NXDOMAIN, matching the answer named in the description.
    dns.details = detailsText(
        {{"probe", "Контрольная проверка",
          Json{{"node", "frankfurt-1"}, {"check", "dns"}, {"query", "example.com"}, {"dns_rcode", 3}, {"elapsed_ms", 38}}}},
        false, false);
    reports.push_back(std::move(dns));

    // The AI service refused the measurement's probe.
    SupportReport refusal = report("error", hours(3), "Запрос к OpenAI отклонён",
                                   "Проверка сервиса во время замера получила отказ.");
    const Json refused{{"status", "restricted"}, {"http_code", 403}, {"latency_ms", 182.5}};
    // The refusal is listed twice for the one service, the most results per service that
    // isMeasurementRecord lets through.
    refusal.details = detailsText(
        {{"measurements", "Замер и проверка сайта",
          Json{{"last_measurement", measurement(hours(3), false, Json{{"openai", Json::array({refused, refused})}})}}}},
        false, false);
    reports.push_back(std::move(refusal));

    // A server error behind a working route.
    SupportReport failing = report("server", hours(5), "Velmor: ошибка сервиса через узел Dynamic",
                                   "Контрольный HTTPS-запрос через узел получил ответ с ошибкой сервера.");
    failing.details = detailsText(
        {{"probe", "Контрольная проверка",
          Json{{"node", "dynamic-2"}, {"check", "https"}, {"target", "example.net"}, {"http_status", 503}, {"elapsed_ms", 412}}}},
        false, false);
    reports.push_back(std::move(failing));

    // The route changed while the user's transfer ran.
    SupportReport moved = report("feedback", hours(8), "Оборвалась загрузка",
                                 "Режим: Dynamic\nЗагрузка файла прервалась на середине.");
    // The route change shows in the measurement's route_changed flag; the list of services is left
    // empty.
    moved.details = detailsText({{"snapshot", "Снимок состояния", snapshot(hours(8), "dynamic")},
                                 {"events", "События приложения", Json::array()},
                                 {"measurements", "Замер и проверка сайта",
                                  Json{{"last_measurement", measurement(hours(8), true, Json::object())}}}},
                                false, false);
    reports.push_back(std::move(moved));

    // A report whose details were not kept.
    reports.push_back(report("error", hours(26), "Сбой операции «toggle»",
                             "Действие: toggle\nЭтап: coreStart\nОшибка: unexpected (unknown)"));
    // The samples were added from newest to oldest, from 1 to 26 hours back.
    return reports;
}

std::optional<std::string> siteDiagnosticId(const SupportReport& report) {
    if (!report.details) {
        return std::nullopt;
    }
    // Parsing with exceptions turned off gives a discarded value for broken text, which then fails
    // the is_object test.
    const Json details = Json::parse(*report.details, nullptr, false);
    if (!details.is_object() || !details.contains("sections") || !details["sections"].is_array()) {
        return std::nullopt;
    }
    for (const auto& section : details["sections"]) {
        // Each step is tested before the next lookup, because the details are const. A site check
        // that trimToBounds removed is simply not found, and replyThanks then leaves out its meta
        // tag.
        if (section.contains("id") && section["id"] == "measurements" && section.contains("data") &&
            section["data"].is_object() &&
            section["data"].contains("site_diagnostic") && section["data"]["site_diagnostic"].contains("id") &&
            section["data"]["site_diagnostic"]["id"].is_string()) {
            return section["data"]["site_diagnostic"]["id"].get<std::string>();
        }
    }
    return std::nullopt;
}

}  // namespace quil::service::support_reports
