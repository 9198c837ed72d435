#pragma once

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// The service probes of a speed measurement: how one probe ended, its stored form, the rule that
// judges the model-list API's answer, and the probe set the app runs.

namespace quil {

struct ServiceSettings;

// The service probes of a measurement: probe key ("youtube", "openai", …) to its probe URLs, in
// the order they run.
using ProbeUrls = std::map<QString, QStringList>;

// How one service probe ended.
enum class ProbeStatus {
    ok,                // answered as a reachable, usable service does
    restricted,        // refused with 401, 403, 429 or 451
    regionRestricted,  // the AI service refuses the user's country, region or territory
    httpError,         // any other status that is not 200
    timeout,           // the probe did not end within its 8 s
    dnsError,          // the host name did not resolve
    tlsError,          // the TLS handshake failed
    networkError,      // any other connection or protocol failure
    cancelled,         // the measurement was stopped or its client disposed
    notRun,            // stored vocabulary only: nothing assigns it
    unexpected,        // answered, but not in the expected form
};

// The text a record stores for `status` ("ok", "region_restricted", …).
std::string_view storedText(ProbeStatus status);

// The result of one probe.
struct ServiceProbe {
    ProbeStatus status = ProbeStatus::notRun;
    // From the start of the probe to its classification; none without a usable reply.
    std::optional<double> latencyMs;
    // The status of the last reply; none when no reply came.
    std::optional<int> httpCode;

    // {"status", "latency_ms", "http_code"}, in that order, with null for what is missing.
    nlohmann::ordered_json toJson() const;
    friend bool operator==(const ServiceProbe&, const ServiceProbe&) = default;
};

// The probe results of one measurement: each key with its results so far, keys in the order in
// which their first results arrived.
class ProbeResults {
public:
    using Entry = std::pair<QString, std::vector<ServiceProbe>>;

    // Makes `results` the key's results so far; a key not seen before goes last.
    void set(const QString& key, std::vector<ServiceProbe> results);
    // The key's results, or nullptr before its first one.
    const std::vector<ServiceProbe>* find(const QString& key) const;
    const std::vector<Entry>& entries() const { return m_entries; }
    bool empty() const { return m_entries.empty(); }

    // The record's "services": each key with its results in their stored form, in order.
    nlohmann::ordered_json toJson() const;
    friend bool operator==(const ProbeResults&, const ProbeResults&) = default;

private:
    std::vector<Entry> m_entries;
};

// Judges the model-list API's answer to a request without credentials by its JSON error object.
// The expected answer is the 401 for the missing bearer token: reachable, and not refused for the
// region. `text` is the reply's body.
ProbeStatus classifyOpenAiProbe(int statusCode, const QString& text);

inline constexpr auto kOpenAiProbeKey = "openai";
inline constexpr auto kOpenAiModelListUrl = "https://api.openai.com/v1/models";
// At most this many bytes of the AI probe's reply are held and judged.
inline constexpr std::size_t kMostOpenAiReplyBytes = 16'384;

// The app's probe set: "openai" with the model-list URL twice, so each measurement asks twice.
// The URL's origin moves to the outside origin when the settings name one (the stand-in
// service in the demo and the tests).
ProbeUrls openAiProbes(const ServiceSettings& settings);

}  // namespace quil
