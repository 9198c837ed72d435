#pragma once

#include "service/service_clock.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace quil::service {

// One stored support report as the console lists it. Ids are "f:" and 12 hex digits for a
// submitted form, "e:" and the event id for an uploaded failure event, "s:" and 32 hex digits
// for a seeded one.
struct SupportReport {
    std::string id;
    long long receivedAt = 0;  // ms since the epoch
    std::string kind;          // "feedback", "error" or "server"
    std::string title;
    std::string description;
    std::string platform;
    std::string appVersion;
    std::optional<std::string> reporterId;  // the user whose grant came with it
    // {"sections", "redacted", "truncated"} as JSON text; none when no details are kept.
    std::optional<std::string> details;
};

// An uploaded product event and, for a failure event, the report it makes the first time.
struct UploadedEvent {
    std::string id;
    std::string record;  // JSON text
    std::optional<SupportReport> report;
};

// The bytes of client text a report or an event keeps: what uploads are counted in.
std::size_t storedSize(const SupportReport& report);
std::size_t storedSize(const UploadedEvent& event);

// Where a report list page goes on: after this report, in the list's order.
struct ReportCursor {
    long long receivedAt = 0;
    std::string id;
};

struct ConsoleDeviceRecord {
    std::string id;
    std::string secretDigest;  // hex SHA-256 of the device secret
    bool approved = false;
};

struct ConsoleTokenRecord {
    std::string deviceId;
    std::string build;
    bool revoked = false;
};

// The support side's data in "support.sqlite" of the data folder: form sessions and the request
// keys they issued, uploaded events and measurements, reports, console devices and console
// grants. As in `ServiceStore`, every operation is one committed transaction and operations run
// one at a time. Form csrf values, device secrets and console tokens are kept only as SHA-256.
class SupportStore {
public:
    static constexpr std::chrono::hours kSessionLifetime{1};
    static constexpr std::chrono::hours kRequestKeyLifetime{24};

    [[nodiscard]] static std::expected<std::unique_ptr<SupportStore>, std::string> open(
        const std::filesystem::path& file);
    ~SupportStore();

    // A form page's session and its request key; expired sessions and keys are swept here.
    void addFormSession(const std::string& csrfDigest, long long startedAt, const std::string& requestKey,
                        ServiceTime now);
    // The start mark (seconds) of the live session whose csrf has this digest.
    std::optional<long long> liveSessionStart(const std::string& csrfDigest, ServiceTime now);
    bool requestKeyIssued(const std::string& requestKey, ServiceTime now);
    // The report a request key already made, if any.
    std::optional<SupportReport> reportOfRequestKey(const std::string& requestKey);
    // Stores the report as the request key's one report, unless the key made one meanwhile;
    // answers the report the key stands for.
    SupportReport submitReport(const std::string& requestKey, const SupportReport& report);

    // Keeps the events not seen before, with their reports; a resent id changes nothing.
    // Answers the stored size of what it kept.
    std::size_t storeEvents(const std::optional<std::string>& userId,
                            const std::vector<UploadedEvent>& events, ServiceTime now);
    long eventCount();
    std::optional<std::string> eventOwner(const std::string& id);
    // Keeps a measurement record once by id; `valid` tells whether it passed the record checks.
    // Answers whether it was new.
    bool storeMeasurement(const std::string& id, const std::string& record, bool valid,
                          ServiceTime now);
    long measurementCount();
    // The stored size of every event, measurement and report kept.
    std::size_t uploadedBytes();

    void addReport(const SupportReport& report);
    // Adds the seeded reports once in the store's life; true when it did.
    bool seedReportsOnce(const std::vector<SupportReport>& reports);
    std::optional<SupportReport> report(const std::string& id);
    // Newest first (time, then id); `kinds` empty means every kind. At most `limit` reports.
    std::vector<SupportReport> reports(const std::vector<std::string>& kinds, const std::optional<ReportCursor>& after,
                                       std::size_t limit);
    // A report id not yet used: `prefix` and 12 hex digits.
    std::string freshReportId(const std::string& prefix);

    std::optional<ConsoleDeviceRecord> consoleDevice(const std::string& id);
    // An unknown device that gave the right code asks for approval; a known one stays as it is.
    void requestConsoleDevice(const std::string& id, const std::string& secretDigest, ServiceTime now);
    // Approves the device with this secret (added when unknown).
    void approveConsoleDevice(const std::string& id, const std::string& secretDigest, ServiceTime now);
    // Approves a device that asked; false when none asked under this id.
    bool approveRequestedDevice(const std::string& id, ServiceTime now);
    void addConsoleToken(const std::string& tokenDigest, const std::string& deviceId, const std::string& build,
                         ServiceTime now);
    std::optional<ConsoleTokenRecord> consoleToken(const std::string& tokenDigest);
    // True when a live token was revoked now.
    bool revokeConsoleToken(const std::string& tokenDigest, ServiceTime now);

private:
    explicit SupportStore(std::unique_ptr<SQLite::Database> database);

    std::optional<SupportReport> reportLocked(const std::string& id);
    void insertReport(const SupportReport& report);

    std::mutex m_mutex;
    std::unique_ptr<SQLite::Database> m_db;
};

}  // namespace quil::service
