/*
 * Keeps the support data in one SQLite connection that all operations share. The operations take
 * m_mutex before they touch the database, and the private helpers reportLocked and insertReport
 * rely on that lock, since std::mutex cannot be taken twice by one thread. Operations that write
 * several rows run in a SQLite::Transaction, which rolls back when it is destroyed before
 * commit(); single statements commit by themselves. Reports go in through insertReport and come
 * out through reportFrom, joined by one column list. The caller passes the current time in, so
 * expiry is judged against `now` and not a clock read here.
 */
#include "service/support_store.h"

#include "service/service_codec.h"
#include "service/service_database.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace quil::service {

namespace {

constexpr int kSchema = 1;

// IF NOT EXISTS leaves a table that is already in the file as it is, so a changed column here does
// not alter it. A NULL carries meaning in several columns: a request key with no report_id has
// made no report yet, and a token with no revoked_at is live. The index has the order that
// reports() pages in.
constexpr const char* kTables = R"(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS form_sessions (
    csrf_sha256 TEXT PRIMARY KEY,
    started_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS request_keys (
    request_key TEXT PRIMARY KEY,
    expires_at INTEGER NOT NULL,
    report_id TEXT);
CREATE TABLE IF NOT EXISTS app_events (
    id TEXT PRIMARY KEY,
    user_id TEXT,
    received_at INTEGER NOT NULL,
    record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS measurements (
    id TEXT PRIMARY KEY,
    received_at INTEGER NOT NULL,
    valid INTEGER NOT NULL,
    record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS reports (
    id TEXT PRIMARY KEY,
    received_at INTEGER NOT NULL,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT NOT NULL,
    platform TEXT NOT NULL,
    app_version TEXT NOT NULL,
    reporter_id TEXT,
    details TEXT);
CREATE INDEX IF NOT EXISTS reports_order ON reports (received_at DESC, id DESC);
CREATE TABLE IF NOT EXISTS console_devices (
    id TEXT PRIMARY KEY,
    secret_sha256 TEXT NOT NULL,
    approved INTEGER NOT NULL,
    requested_at INTEGER NOT NULL,
    approved_at INTEGER);
CREATE TABLE IF NOT EXISTS console_tokens (
    token_sha256 TEXT PRIMARY KEY,
    device_id TEXT NOT NULL,
    build TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    revoked_at INTEGER);
)";

// The order is a contract: reportFrom reads these columns by position from 0 and insertReport
// binds them from 1, so details is column 8 there and parameter 9 here. A new column has to be
// added in all three places.
constexpr const char* kReportColumns =
    "id, received_at, kind, title, description, platform, app_version, reporter_id, details";

// The statement must stand on a row, that is, executeStep() has just returned true. A NULL
// reporter or details becomes an empty optional, which stays distinct from an empty text.
SupportReport reportFrom(SQLite::Statement& row) {
    SupportReport report;
    report.id = row.getColumn(0).getString();
    report.receivedAt = row.getColumn(1).getInt64();
    report.kind = row.getColumn(2).getString();
    report.title = row.getColumn(3).getString();
    report.description = row.getColumn(4).getString();
    report.platform = row.getColumn(5).getString();
    report.appVersion = row.getColumn(6).getString();
    if (!row.getColumn(7).isNull()) {
        report.reporterId = row.getColumn(7).getString();
    }
    if (!row.getColumn(8).isNull()) {
        report.details = row.getColumn(8).getString();
    }
    return report;
}

// Binding an index without a value stores NULL; an empty string that is present is stored as empty
// text.
void bindOptional(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
    if (value) {
        statement.bind(index, *value);
    } else {
        statement.bind(index);
    }
}

// The exact int64_t matters for bind(): where that type is long, a long long argument would fit
// several overloads equally well and not compile.
int64_t millis(ServiceTime time) {
    return static_cast<int64_t>(millisOf(time));
}

}  // namespace

// Counts bytes of the same three texts that uploadedBytes() sums in SQL, so the two must change
// together. A title of 10 bytes and a description of 200 with no details give 210; the id, kind,
// platform and version are not counted.
std::size_t storedSize(const SupportReport& report) {
    return report.title.size() + report.description.size() +
           (report.details ? report.details->size() : 0);
}

std::size_t storedSize(const UploadedEvent& event) {
    return event.record.size() + (event.report ? storedSize(*event.report) : 0);
}

// Uses plain new because the constructor is private and std::make_unique could not reach it.
std::expected<std::unique_ptr<SupportStore>, std::string> SupportStore::open(const std::filesystem::path& file) {
    auto database = openServiceDatabase(file, kTables, kSchema);
    if (!database) {
        return std::unexpected(database.error());
    }
    return std::unique_ptr<SupportStore>(new SupportStore(std::move(*database)));
}

SupportStore::SupportStore(std::unique_ptr<SQLite::Database> database) : m_db(std::move(database)) {}

// Defined here because the header only declares SQLite::Database, and destroying the unique_ptr
// needs the complete type.
SupportStore::~SupportStore() = default;

// Rows are swept when expires_at <= now, while the lookups ask for expires_at > now, so a row is
// dead from its exact expiry on whether or not it was swept. A page opened at 10:00 has a session
// until 11:00 and a request key until 10:00 the next day.
void SupportStore::addFormSession(const std::string& csrfDigest, long long startedAt, const std::string& requestKey,
                                  ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Transaction transaction(*m_db);
    SQLite::Statement sweepSessions(*m_db, "DELETE FROM form_sessions WHERE expires_at <= ?");
    sweepSessions.bind(1, millis(now));
    sweepSessions.exec();
    // Dropping a key also drops its link to the report it made; the report itself stays.
    SQLite::Statement sweepKeys(*m_db, "DELETE FROM request_keys WHERE expires_at <= ?");
    sweepKeys.bind(1, millis(now));
    sweepKeys.exec();

    // A plain INSERT: a digest or key already in its table makes exec() throw, and the whole
    // transaction, sweeps included, is undone.
    SQLite::Statement session(*m_db, "INSERT INTO form_sessions (csrf_sha256, started_at, expires_at) VALUES (?, ?, ?)");
    session.bind(1, csrfDigest);
    // Stored as given, in seconds, unlike expires_at beside it, which is in milliseconds.
    session.bind(2, static_cast<int64_t>(startedAt));
    session.bind(3, millis(now + kSessionLifetime));
    session.exec();
    SQLite::Statement key(*m_db, "INSERT INTO request_keys (request_key, expires_at) VALUES (?, ?)");
    key.bind(1, requestKey);
    key.bind(2, millis(now + kRequestKeyLifetime));
    key.exec();
    transaction.commit();
}

std::optional<long long> SupportStore::liveSessionStart(const std::string& csrfDigest, ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement query(*m_db, "SELECT started_at FROM form_sessions WHERE csrf_sha256 = ? AND expires_at > ?");
    query.bind(1, csrfDigest);
    query.bind(2, millis(now));
    return query.executeStep() ? std::optional<long long>(query.getColumn(0).getInt64()) : std::nullopt;
}

// Also true for a key that has already made a report; reportOfRequestKey() tells the two apart.
bool SupportStore::requestKeyIssued(const std::string& requestKey, ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement query(*m_db, "SELECT 1 FROM request_keys WHERE request_key = ? AND expires_at > ?");
    query.bind(1, requestKey);
    query.bind(2, millis(now));
    return query.executeStep();
}

// Expiry is not tested here, so a used key answers with its report until addFormSession() sweeps
// it.
std::optional<SupportReport> SupportStore::reportOfRequestKey(const std::string& requestKey) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement query(*m_db, "SELECT report_id FROM request_keys WHERE request_key = ? AND report_id IS NOT NULL");
    query.bind(1, requestKey);
    return query.executeStep() ? reportLocked(query.getColumn(0).getString()) : std::nullopt;
}

// Looks up and inserts under one lock and one transaction, so when a form is sent twice with one
// key, the second call gets the first report back. The answer's id can therefore differ from that
// of the report passed in.
SupportReport SupportStore::submitReport(const std::string& requestKey, const SupportReport& report) {
    std::lock_guard lock(m_mutex);
    SQLite::Transaction transaction(*m_db);
    SQLite::Statement earlier(*m_db, "SELECT report_id FROM request_keys WHERE request_key = ? AND report_id IS NOT NULL");
    earlier.bind(1, requestKey);
    if (earlier.executeStep()) {
        if (auto made = reportLocked(earlier.getColumn(0).getString())) {
            return *made;
        }
    }
    insertReport(report);
    // Commits together with the insert, so a failure cannot leave the key pointing at a report
    // that was not stored.
    SQLite::Statement mark(*m_db, "UPDATE request_keys SET report_id = ? WHERE request_key = ?");
    mark.bind(1, report.id);
    mark.bind(2, requestKey);
    mark.exec();
    transaction.commit();
    return report;
}

// The batch is one transaction: an exception at one event leaves none of them stored. For ids a,
// b, a with records of 100, 50 and 100 bytes and no reports, two rows are kept and 150 is
// returned.
std::size_t SupportStore::storeEvents(const std::optional<std::string>& userId,
                                      const std::vector<UploadedEvent>& events, ServiceTime now) {
    std::lock_guard lock(m_mutex);
    std::size_t stored = 0;
    SQLite::Transaction transaction(*m_db);
    SQLite::Statement insert(*m_db,
                             "INSERT OR IGNORE INTO app_events (id, user_id, received_at, record) VALUES (?, ?, ?, ?)");
    for (const auto& event : events) {
        insert.bind(1, event.id);
        bindOptional(insert, 2, userId);
        insert.bind(3, millis(now));
        insert.bind(4, event.record);
        // exec() returns the number of changed rows, which is 0 when OR IGNORE skipped an id
        // already present.
        const bool isNew = insert.exec() == 1;
        // SQLite refuses new bindings on a stepped statement until it is reset, so this comes
        // before the `continue` for duplicates.
        insert.reset();
        if (!isNew) {
            continue;
        }
        if (event.report) {
            insertReport(*event.report);
        }
        stored += storedSize(event);
    }
    transaction.commit();
    return stored;
}

long SupportStore::eventCount() {
    std::lock_guard lock(m_mutex);
    return static_cast<long>(m_db->execAndGet("SELECT COUNT(*) FROM app_events").getInt64());
}

// Empty both for an unknown id and for an event stored without a user.
std::optional<std::string> SupportStore::eventOwner(const std::string& id) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement query(*m_db, "SELECT user_id FROM app_events WHERE id = ?");
    query.bind(1, id);
    if (!query.executeStep() || query.getColumn(0).isNull()) {
        return std::nullopt;
    }
    return query.getColumn(0).getString();
}

// The first record under an id wins, with its `valid` flag. Records that failed the checks are
// stored too, and count in measurementCount() and uploadedBytes().
bool SupportStore::storeMeasurement(const std::string& id, const std::string& record, bool valid,
                                    ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement insert(*m_db,
                             "INSERT OR IGNORE INTO measurements (id, received_at, valid, record) VALUES (?, ?, ?, ?)");
    insert.bind(1, id);
    insert.bind(2, millis(now));
    insert.bind(3, valid ? 1 : 0);
    insert.bind(4, record);
    return insert.exec() == 1;
}

long SupportStore::measurementCount() {
    std::lock_guard lock(m_mutex);
    return static_cast<long>(m_db->execAndGet("SELECT COUNT(*) FROM measurements").getInt64());
}

// TOTAL gives 0.0 for an empty table, where SUM would give NULL and make the whole addition NULL;
// it also yields a floating value, hence getDouble(). Without COALESCE, a report with no details
// would add up to NULL and be left out entirely.
std::size_t SupportStore::uploadedBytes() {
    std::lock_guard lock(m_mutex);
    // Lengths of text are in characters; as blobs they are in bytes.
    return static_cast<std::size_t>(
        m_db->execAndGet(
                "SELECT (SELECT TOTAL(LENGTH(CAST(record AS BLOB))) FROM app_events) + "
                "(SELECT TOTAL(LENGTH(CAST(record AS BLOB))) FROM measurements) + "
                "(SELECT TOTAL(LENGTH(CAST(title AS BLOB)) + LENGTH(CAST(description AS BLOB)) + "
                "COALESCE(LENGTH(CAST(details AS BLOB)), 0)) FROM reports)")
            .getDouble());
}

void SupportStore::addReport(const SupportReport& report) {
    std::lock_guard lock(m_mutex);
    insertReport(report);
}

// A marker row in meta decides, not the number of reports, so seeding does not depend on which
// reports exist. The marker commits with the reports: if one insert throws, nothing remains and
// the next call starts over.
bool SupportStore::seedReportsOnce(const std::vector<SupportReport>& reports) {
    std::lock_guard lock(m_mutex);
    SQLite::Transaction transaction(*m_db);
    if (m_db->execAndGet("SELECT COUNT(*) FROM meta WHERE key = 'seeded-reports'").getInt() != 0) {
        return false;
    }
    for (const auto& report : reports) {
        insertReport(report);
    }
    m_db->exec("INSERT INTO meta (key, value) VALUES ('seeded-reports', '1')");
    transaction.commit();
    return true;
}

std::optional<SupportReport> SupportStore::report(const std::string& id) {
    std::lock_guard lock(m_mutex);
    return reportLocked(id);
}

// Only placeholders are added to the SQL text; the values are bound afterwards in the same order.
// With two kinds and a cursor, parameters 1 and 2 are the kinds, 3 and 4 the cursor's time, 5 its
// id and 6 the limit. WHERE 1 lets each filter start with AND.
std::vector<SupportReport> SupportStore::reports(const std::vector<std::string>& kinds,
                                                 const std::optional<ReportCursor>& after, std::size_t limit) {
    std::string sql = std::string("SELECT ") + kReportColumns + " FROM reports WHERE 1";
    if (!kinds.empty()) {
        sql += " AND kind IN (";
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            sql += i == 0 ? "?" : ", ?";
        }
        sql += ")";
    }
    // Goes on strictly after the cursor in the descending order. After (1000, "f:b") come "f:a" at
    // 1000 and then anything at 999 or earlier. The id breaks ties, so reports of the same
    // millisecond are neither repeated nor skipped between pages.
    if (after) {
        sql += " AND (received_at < ? OR (received_at = ? AND id < ?))";
    }
    sql += " ORDER BY received_at DESC, id DESC LIMIT ?";

    std::lock_guard lock(m_mutex);
    SQLite::Statement query(*m_db, sql);
    int index = 1;
    for (const auto& kind : kinds) {
        query.bind(index++, kind);
    }
    if (after) {
        query.bind(index++, static_cast<int64_t>(after->receivedAt));
        query.bind(index++, static_cast<int64_t>(after->receivedAt));
        query.bind(index++, after->id);
    }
    query.bind(index, static_cast<int64_t>(limit));
    std::vector<SupportReport> page;
    while (query.executeStep()) {
        page.push_back(reportFrom(query));
    }
    return page;
}

// Draws 6 random bytes, which make 12 hex digits, until no report has the id. The id is not
// reserved: the primary key has the last word when the report is inserted.
std::string SupportStore::freshReportId(const std::string& prefix) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement taken(*m_db, "SELECT 1 FROM reports WHERE id = ?");
    for (;;) {
        const std::string id = prefix + codec::hex(codec::randomBytes(6));
        taken.bind(1, id);
        if (!taken.executeStep()) {
            return id;
        }
        taken.reset();
    }
}

std::optional<ConsoleDeviceRecord> SupportStore::consoleDevice(const std::string& id) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement query(*m_db, "SELECT secret_sha256, approved FROM console_devices WHERE id = ?");
    query.bind(1, id);
    if (!query.executeStep()) {
        return std::nullopt;
    }
    return ConsoleDeviceRecord{id, query.getColumn(0).getString(), query.getColumn(1).getInt() != 0};
}

// OR IGNORE keeps a repeated request from replacing a known device's secret digest or clearing its
// approval.
void SupportStore::requestConsoleDevice(const std::string& id, const std::string& secretDigest, ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement insert(*m_db,
                             "INSERT OR IGNORE INTO console_devices (id, secret_sha256, approved, requested_at) "
                             "VALUES (?, ?, 0, ?)");
    insert.bind(1, id);
    insert.bind(2, secretDigest);
    insert.bind(3, millis(now));
    insert.exec();
}

// Numbered parameters let three binds fill every place. A device that asked at 1000 and is
// approved at 5000 keeps requested_at 1000; approving it again at 9000 replaces the digest but
// leaves approved_at at 5000.
void SupportStore::approveConsoleDevice(const std::string& id, const std::string& secretDigest, ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement upsert(*m_db,
                             "INSERT INTO console_devices (id, secret_sha256, approved, requested_at, approved_at) "
                             "VALUES (?1, ?2, 1, ?3, ?3) ON CONFLICT (id) DO UPDATE SET secret_sha256 = ?2, "
                             "approved = 1, approved_at = COALESCE(approved_at, ?3)");
    upsert.bind(1, id);
    upsert.bind(2, secretDigest);
    upsert.bind(3, millis(now));
    upsert.exec();
}

// The approved = 0 test makes this false for an already approved device as well as an unknown one,
// and keeps the first approval time.
bool SupportStore::approveRequestedDevice(const std::string& id, ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement update(*m_db, "UPDATE console_devices SET approved = 1, approved_at = ? WHERE id = ? AND approved = 0");
    update.bind(1, millis(now));
    update.bind(2, id);
    return update.exec() == 1;
}

void SupportStore::addConsoleToken(const std::string& tokenDigest, const std::string& deviceId,
                                   const std::string& build, ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement insert(*m_db,
                             "INSERT INTO console_tokens (token_sha256, device_id, build, created_at) VALUES (?, ?, ?, ?)");
    insert.bind(1, tokenDigest);
    insert.bind(2, deviceId);
    insert.bind(3, build);
    insert.bind(4, millis(now));
    insert.exec();
}

// A revoked token is still returned, with `revoked` set; only an unknown digest gives nothing.
std::optional<ConsoleTokenRecord> SupportStore::consoleToken(const std::string& tokenDigest) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement query(*m_db, "SELECT device_id, build, revoked_at FROM console_tokens WHERE token_sha256 = ?");
    query.bind(1, tokenDigest);
    if (!query.executeStep()) {
        return std::nullopt;
    }
    return ConsoleTokenRecord{query.getColumn(0).getString(), query.getColumn(1).getString(),
                              !query.getColumn(2).isNull()};
}

// The row is kept and marked. The IS NULL test preserves the first revocation time and makes a
// second call return false.
bool SupportStore::revokeConsoleToken(const std::string& tokenDigest, ServiceTime now) {
    std::lock_guard lock(m_mutex);
    SQLite::Statement update(*m_db,
                             "UPDATE console_tokens SET revoked_at = ? WHERE token_sha256 = ? AND revoked_at IS NULL");
    update.bind(1, millis(now));
    update.bind(2, tokenDigest);
    return update.exec() == 1;
}

// The caller must hold m_mutex.
std::optional<SupportReport> SupportStore::reportLocked(const std::string& id) {
    SQLite::Statement query(*m_db, std::string("SELECT ") + kReportColumns + " FROM reports WHERE id = ?");
    query.bind(1, id);
    return query.executeStep() ? std::optional(reportFrom(query)) : std::nullopt;
}

// The caller must hold m_mutex. The insert joins the transaction the caller has open, if there is
// one; an id already stored makes exec() throw.
void SupportStore::insertReport(const SupportReport& report) {
    SQLite::Statement insert(*m_db, std::string("INSERT INTO reports (") + kReportColumns +
                                        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, report.id);
    insert.bind(2, static_cast<int64_t>(report.receivedAt));
    insert.bind(3, report.kind);
    insert.bind(4, report.title);
    insert.bind(5, report.description);
    insert.bind(6, report.platform);
    insert.bind(7, report.appVersion);
    bindOptional(insert, 8, report.reporterId);
    bindOptional(insert, 9, report.details);
    insert.exec();
}

}  // namespace quil::service
