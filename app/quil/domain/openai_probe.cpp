/*
 * Turns the status code and body of an OpenAI reply into a ProbeStatus, and keeps probe results by
 * service key for output as JSON. The body is judged before the status code: a reply without a
 * JSON error object is `unexpected` whatever its code, so a 403 carrying an HTML page does not
 * count as `restricted`.
 */
#include "app/quil/domain/openai_probe.h"

#include "app/quil/data/service_settings.h"
#include "app/utils/bounded_json.h"

#include <algorithm>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

constexpr auto kRegionRefusal = "unsupported_country_region_territory";
// The error object is two levels deep; anything deeper only costs the decoder.
constexpr int kMostReplyDepth = 16;

// True when `object` has `key` holding exactly the text `expected`.
bool hasText(const Json& object, const char* key, std::string_view expected) {
    const auto found = object.find(key);
    // The type test must come before `get_ref`, which throws on a value that is not a string; a
    // null or numeric field simply doesn't match.
    return found != object.end() && found->is_string() &&
           found->get_ref<const std::string&>() == expected;
}

}  // namespace

std::string_view storedText(ProbeStatus status) {
    switch (status) {
        case ProbeStatus::ok:
            return "ok";
        case ProbeStatus::restricted:
            return "restricted";
        case ProbeStatus::regionRestricted:
            return "region_restricted";
        case ProbeStatus::httpError:
            return "http_error";
        case ProbeStatus::timeout:
            return "timeout";
        case ProbeStatus::dnsError:
            return "dns_error";
        case ProbeStatus::tlsError:
            return "tls_error";
        case ProbeStatus::networkError:
            return "network_error";
        case ProbeStatus::cancelled:
            return "cancelled";
        case ProbeStatus::notRun:
            return "not_run";
        case ProbeStatus::unexpected:
            return "unexpected";
    }
    // Reached only by a value outside the enumerators; without a `default` the compiler can warn
    // when a new status has no text.
    return "not_run";
}

Json ServiceProbe::toJson() const {
    // All three keys are written each time; an absent latency or code becomes null, which keeps it
    // apart from a measured 0.
    return Json{{"status", storedText(status)},
                {"latency_ms", latencyMs ? Json(*latencyMs) : Json(nullptr)},
                {"http_code", httpCode ? Json(*httpCode) : Json(nullptr)}};
}

void ProbeResults::set(const QString& key, std::vector<ServiceProbe> results) {
    const auto found = std::ranges::find(m_entries, key, &Entry::first);
    if (found != m_entries.end()) {
        // Replaced in place, so a repeated key keeps its position and `toJson`, whose object is
        // ordered, lists services in the order they were first set.
        found->second = std::move(results);
    } else {
        m_entries.emplace_back(key, std::move(results));
    }
}

const std::vector<ServiceProbe>* ProbeResults::find(const QString& key) const {
    const auto found = std::ranges::find(m_entries, key, &Entry::first);
    return found != m_entries.end() ? &found->second : nullptr;
}

Json ProbeResults::toJson() const {
    Json services = Json::object();
    for (const auto& [key, results] : m_entries) {
        Json list = Json::array();
        for (const ServiceProbe& result : results) {
            list.push_back(result.toJson());
        }
        services[key.toStdString()] = std::move(list);
    }
    return services;
}

ProbeStatus classifyOpenAiProbe(int statusCode, const QString& text) {
    const std::string bytes = text.toStdString();
    // Counted in UTF-8 bytes, not QString characters, and checked before parsing; a body of
    // exactly the limit still passes.
    if (bytes.size() > kMostOpenAiReplyBytes) {
        return ProbeStatus::unexpected;
    }
    const auto parsed = parseBoundedJson(bytes, kMostReplyDepth);
    if (!parsed || !parsed->is_object()) {
        return ProbeStatus::unexpected;
    }
    const auto error = parsed->find("error");
    if (error == parsed->end() || !error->is_object()) {
        return ProbeStatus::unexpected;
    }
    // Tested ahead of the status code, so a 403 with this refusal gives `regionRestricted` rather
    // than `restricted`.
    if (hasText(*error, "code", kRegionRefusal) || hasText(*error, "type", kRegionRefusal)) {
        return ProbeStatus::regionRestricted;
    }
    const auto code = error->find("code");
    const bool noCode = code == error->end() || code->is_null();
    // The probe succeeds when the API itself answers that the key is missing. Any other 401, such
    // as one with a non-null `code`, falls through to `restricted`.
    if (statusCode == 401 && noCode && hasText(*error, "type", "invalid_request_error") &&
        (hasText(*error, "message", "Missing bearer authentication in header") ||
         hasText(*error, "message", "Missing bearer or basic authentication in header"))) {
        return ProbeStatus::ok;
    }
    switch (statusCode) {
        case 401:
        case 403:
        case 429:
        case 451:
            return ProbeStatus::restricted;
        // An error object under a success status contradicts itself; a 500 with one goes to
        // `httpError`.
        case 200:
            return ProbeStatus::unexpected;
        default:
            return ProbeStatus::httpError;
    }
}

ProbeUrls openAiProbes(const ServiceSettings& settings) {
    const QString url = settings.outsideUrl(QString::fromLatin1(kOpenAiModelListUrl));
    return ProbeUrls{{QString::fromLatin1(kOpenAiProbeKey), QStringList{url, url}}};
}

}  // namespace quil
