#pragma once

#include "service/api_reply.h"
#include "service/service_clock.h"
#include "service/support_store.h"

#include <optional>
#include <string>
#include <vector>

namespace quil::service {

// How support reports are made from what the app sends, and the bounds their details keep: the
// console refuses a detail reply over 256 KiB, deeper than 20 levels below a section, with more
// than 16384 values, keys over 256 or texts over 65536 characters.
namespace support_reports {

inline constexpr std::size_t kDetailReplyLimit = 262144;
inline constexpr std::size_t kListReplyLimit = 524288;
inline constexpr long kDetailValues = 16384;
inline constexpr int kSectionDepth = 20;
// Room kept in a detail reply for the report object beside its sections.
inline constexpr std::size_t kSectionBytes = kDetailReplyLimit - 32768;

// Whether a client's value may stand `maxDepth` levels deep at most below a section's root, with
// keys and texts within the console's caps.
bool fitsDetails(const Json& value, int maxDepth);

// A submitted support form.
struct Submission {
    std::string description;             // the form's text, strict UTF-8
    Json clientInfo;                     // an object
    std::optional<Json> siteDiagnostic;  // an object whose "id" is 32 hex digits
    std::optional<std::string> reporterId;
};

// The "f:" report of a submission. Its details hold the sections "snapshot", "events" and
// "measurements" ("last_measurement", "site_diagnostic"); when they would pass the bounds, the
// oldest events go first, then whole sections, and the details say they were truncated.
SupportReport fromSubmission(std::string id, const Submission& submission, ServiceTime now);

// The "e:" report of an uploaded "operationFailed" event; none for any other record. The
// event's installation id stays out of the details, which then say they were redacted.
std::optional<SupportReport> fromFailedEvent(const Json& record, const std::optional<std::string>& reporterId,
                                             ServiceTime now);

// The demo's six reports of the three kinds, one per kind of evidence the console's hypothesis
// reads, received over the hours before `now`.
std::vector<SupportReport> seeded(ServiceTime now);

// The id of the site check a report holds, which the form's reply page confirms.
std::optional<std::string> siteDiagnosticId(const SupportReport& report);

}  // namespace support_reports

}  // namespace quil::service
