/*
 * Picks a path from the version number stored in the file: 0 gets the current tables in one
 * transaction, and an older version climbs through runStep, one transaction per step. The
 * statements of a step go through exec so that the hook sees them, while createAll and
 * writeVersion use the connection directly. A Transaction that goes out of scope without commit
 * rolls back, so an exception anywhere before commit undoes both the schema change and the
 * version.
 */
#include "app/core/db/db_migrator.h"

#include "app/core/db/app_proxy_entries_table.h"
#include "app/core/db/profile_entries_table.h"
#include "app/core/error/app_error.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

namespace quil {

namespace {

// The new table needs a name of its own because the old profile_entries still exists while its
// rows are copied.
constexpr const char* kRebuildName = "profile_entries_v2_rebuild";

// The version-2 shape: `type` after `id`, then the version-1 columns. Spelled out on its own
// rather than derived from the current table: a step must build what version 2 was, whatever the
// current table becomes later.
std::string versionTwoProfilesSql(const std::string& table) {
    return "CREATE TABLE \"" + table +
           "\" ("
           "\"id\" TEXT NOT NULL, "
           "\"type\" TEXT NOT NULL, "
           "\"active\" INTEGER NOT NULL CHECK (\"active\" IN (0, 1)), "
           "\"name\" TEXT NOT NULL, "
           "\"url\" TEXT NULL, "
           "\"last_update\" TEXT NOT NULL, "
           "\"update_interval\" INTEGER NULL, "
           "\"upload\" INTEGER NULL, "
           "\"download\" INTEGER NULL, "
           "\"total\" INTEGER NULL, "
           "\"expire\" TEXT NULL, "
           "\"web_page_url\" TEXT NULL, "
           "\"support_url\" TEXT NULL, "
           "PRIMARY KEY (\"id\"))";
}

constexpr const char* kGeoAssetsSql =
    "CREATE TABLE IF NOT EXISTS \"geo_asset_entries\" ("
    "\"id\" TEXT NOT NULL, "
    "\"type\" TEXT NOT NULL, "
    "\"active\" INTEGER NOT NULL CHECK (\"active\" IN (0, 1)), "
    "\"name\" TEXT NOT NULL, "
    "\"provider_name\" TEXT NOT NULL, "
    "\"version\" TEXT NULL, "
    "\"last_check\" TEXT NULL, "
    "PRIMARY KEY (\"id\"), "
    "UNIQUE (\"name\", \"provider_name\"))";

// SQLite keeps user_version in the database header, so the write belongs to the open transaction.
// Call this before commit, or the schema and its version could part ways.
void writeVersion(SQLite::Database& db, int version) {
    // PRAGMA takes no parameters; the version is this program's own constant.
    db.exec("PRAGMA user_version = " + std::to_string(version));
}

}  // namespace

DbMigrator::DbMigrator(StatementHook afterStatement)
    : m_afterStatement(std::move(afterStatement)) {}

int DbMigrator::storedVersion(SQLite::Database& db) {
    return db.execAndGet("PRAGMA user_version").getInt();
}

// A file at version 3 runs steps 3 and 4 and ends at 5; a file already at 5 skips the loop. A
// negative version passes both checks here and is refused by runStep.
void DbMigrator::migrate(SQLite::Database& db) const {
    int version = storedVersion(db);
    if (version > kSchemaVersion) {
        throw UnsupportedError(
            QStringLiteral("The database has schema version %1, newer than this app supports (%2)")
                .arg(version)
                .arg(kSchemaVersion));
    }
    // SQLite reports user_version 0 for a file that has never set one, which includes an empty new
    // file.
    if (version == 0) {
        createAll(db);
        return;
    }
    while (version < kSchemaVersion) {
        runStep(db, version);
        ++version;
    }
}

void DbMigrator::createAll(SQLite::Database& db) const {
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec(ProfileEntriesTable().createSql());
    db.exec(AppProxyEntriesTable().createSql());
    writeVersion(db, kSchemaVersion);
    transaction.commit();
}

void DbMigrator::runStep(SQLite::Database& db, int fromVersion) const {
    if (fromVersion < 1 || fromVersion > 4) {
        throw ArgumentError(QStringLiteral("Unknown migration from %1").arg(fromVersion));
    }
    // IMMEDIATE takes the write lock at the start, so a competing writer makes the step fail here
    // and not halfway through.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    switch (fromVersion) {
        case 1:
            // SQLite's ADD COLUMN puts a column last and demands a default for NOT NULL, so
            // placing `type` second without one takes a new table. The order matters: the rows are
            // copied before the drop, and the drop frees the name for the rename. Every existing
            // row gets the type 'remote'.
            exec(db, fromVersion, versionTwoProfilesSql(kRebuildName));
            exec(db, fromVersion,
                 std::string("INSERT INTO \"") + kRebuildName +
                     "\" (id, type, active, name, url, last_update, update_interval, upload, "
                     "download, total, expire, web_page_url, support_url) "
                     "SELECT id, 'remote', active, name, url, last_update, update_interval, "
                     "upload, download, total, expire, web_page_url, support_url "
                     "FROM profile_entries");
            exec(db, fromVersion, "DROP TABLE profile_entries");
            exec(db, fromVersion,
                 std::string("ALTER TABLE \"") + kRebuildName + "\" RENAME TO profile_entries");
            break;
        case 2:
            exec(db, fromVersion, kGeoAssetsSql);
            break;
        case 3:
            // ADD COLUMN has no IF NOT EXISTS form and fails on a duplicate name, hence the check.
            if (!hasColumn(db, "profile_entries", "test_url")) {
                exec(db, fromVersion, "ALTER TABLE profile_entries ADD COLUMN test_url TEXT NULL");
            }
            break;
        case 4:
            // A file that starts at version 1 or 2 gets this table in step 2 and loses it here.
            exec(db, fromVersion, "DROP TABLE IF EXISTS geo_asset_entries");
            // Stored test addresses carry over as the profiles' override texts.
            exec(db, fromVersion,
                 "ALTER TABLE profile_entries RENAME COLUMN test_url TO profile_override");
            if (!hasColumn(db, "profile_entries", "user_override")) {
                exec(db, fromVersion,
                     "ALTER TABLE profile_entries ADD COLUMN user_override TEXT NULL");
            }
            if (!hasColumn(db, "profile_entries", "populated_headers")) {
                exec(db, fromVersion,
                     "ALTER TABLE profile_entries ADD COLUMN populated_headers TEXT NULL");
            }
            exec(db, fromVersion, AppProxyEntriesTable().createSql());
            break;
    }
    writeVersion(db, fromVersion + 1);
    transaction.commit();
}

void DbMigrator::exec(SQLite::Database& db, int fromVersion, const std::string& sql) const {
    db.exec(sql);
    // The hook runs before the step commits, so an exception from it rolls the whole step back.
    if (m_afterStatement) {
        m_afterStatement(fromVersion, sql);
    }
}

bool DbMigrator::hasColumn(SQLite::Database& db, const std::string& table,
                           const std::string& column) {
    SQLite::Statement query(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
    query.bind(1, table);
    query.bind(2, column);
    return query.executeStep();
}

}  // namespace quil
