#pragma once

#include <functional>
#include <string>

namespace SQLite {
class Database;
}

namespace quil {

// Brings a database file to the current schema. A new file gets every table at once; an older
// one is upgraded one version at a time. Each step runs in one transaction together with the
// write of its new version, so a step that fails or is cut off (crash, power loss) leaves the
// file exactly at the previous version, with its rows, and the next open simply retries it.
class DbMigrator {
public:
    static constexpr int kSchemaVersion = 5;

    // Called after each statement of an upgrade step, inside its transaction; a test seam that
    // lets a test stop a step halfway.
    using StatementHook = std::function<void(int fromVersion, const std::string& sql)>;

    explicit DbMigrator(StatementHook afterStatement = {});

    // Reads the stored version and creates or upgrades. Raises UnsupportedError for a version
    // newer than this app knows (such a file is never touched), and the failing step's error
    // otherwise; the versions of the steps already done stay recorded.
    void migrate(SQLite::Database& db) const;

    static int storedVersion(SQLite::Database& db);

    // The step from `fromVersion` to the next. Raises ArgumentError
    // "Unknown migration from <version>" for anything but 1 to 4.
    void runStep(SQLite::Database& db, int fromVersion) const;

private:
    void createAll(SQLite::Database& db) const;
    void exec(SQLite::Database& db, int fromVersion, const std::string& sql) const;
    static bool hasColumn(SQLite::Database& db, const std::string& table,
                          const std::string& column);

    StatementHook m_afterStatement;
};

}  // namespace quil
