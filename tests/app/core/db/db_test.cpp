/*
 * Tests Db on real SQLite files in a temporary directory: creating and upgrading the schema,
 * transactions, stored forms of columns, checks before a write, and watches. Fixtures are written
 * through a separate raw connection, then a Db is opened on the same path and its first job brings
 * the file to version 5. Work goes to the database as jobs that runTask waits for. Before a test
 * inspects columns through a raw connection it closes the Db, so that it sees the file as left on
 * disk.
 */
#include "app/core/db/db.h"

#include "app/core/db/db_value_codec.h"
#include "app/core/db/sqlite_exception.h"
#include "tests/support/async_test_util.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace quil {
namespace {

using test::runTask;

// The shapes older app versions left behind, as they wrote them.
constexpr const char* kVersionOneProfiles =
    "CREATE TABLE profile_entries (id TEXT NOT NULL, active INTEGER NOT NULL CHECK (active IN "
    "(0, 1)), name TEXT NOT NULL, url TEXT NOT NULL, last_update TEXT NOT NULL, update_interval "
    "INTEGER NULL, upload INTEGER NULL, download INTEGER NULL, total INTEGER NULL, expire TEXT "
    "NULL, web_page_url TEXT NULL, support_url TEXT NULL, PRIMARY KEY (id))";
// Differs from the first shape in two ways: it has a type column, and url may be null, as a local
// profile has none.
constexpr const char* kVersionTwoProfiles =
    "CREATE TABLE profile_entries (id TEXT NOT NULL, type TEXT NOT NULL, active INTEGER NOT NULL "
    "CHECK (active IN (0, 1)), name TEXT NOT NULL, url TEXT NULL, last_update TEXT NOT NULL, "
    "update_interval INTEGER NULL, upload INTEGER NULL, download INTEGER NULL, total INTEGER "
    "NULL, expire TEXT NULL, web_page_url TEXT NULL, support_url TEXT NULL, PRIMARY KEY (id))";
// A table that exists in versions 3 and 4 and must be gone after the upgrade.
constexpr const char* kGeoAssets =
    "CREATE TABLE geo_asset_entries (id TEXT NOT NULL, type TEXT NOT NULL, active INTEGER NOT "
    "NULL CHECK (active IN (0, 1)), name TEXT NOT NULL, provider_name TEXT NOT NULL, version "
    "TEXT NULL, last_check TEXT NULL, PRIMARY KEY (id), UNIQUE (name, provider_name))";

std::vector<std::string> fixtureSql(int version) {
    std::vector<std::string> sql;
    if (version == 1) {
        // Version 1 has no type column and requires a url, so both rows have one here, while b is
        // a local row without a url in the later shapes.
        sql = {kVersionOneProfiles,
               "INSERT INTO profile_entries VALUES ('a', 1, 'Alpha', 'https://a.example/sub', "
               "'2024-05-01T12:00:00.000 +03:00', 3600, 10, 20, 30, '2025-01-01T00:00:00.000Z', "
               "'https://a.example', NULL)",
               "INSERT INTO profile_entries VALUES ('b', 0, 'Beta', 'https://b.example/sub', "
               "'2024-05-02T08:00:00.000Z', NULL, NULL, NULL, NULL, NULL, NULL, NULL)"};
    } else {
        sql = {kVersionTwoProfiles,
               "INSERT INTO profile_entries VALUES ('a', 'remote', 1, 'Alpha', "
               "'https://a.example/sub', '2024-05-01T12:00:00.000 +03:00', 3600, 10, 20, 30, "
               "'2025-01-01T00:00:00.000Z', 'https://a.example', NULL)",
               "INSERT INTO profile_entries VALUES ('b', 'local', 0, 'Beta', NULL, "
               "'2024-05-02T08:00:00.000Z', NULL, NULL, NULL, NULL, NULL, NULL, NULL)"};
    }
    if (version >= 3) {
        sql.push_back(kGeoAssets);
        sql.push_back(
            "INSERT INTO geo_asset_entries VALUES ('g', 'geoip', 1, 'geo', 'p', NULL, NULL)");
    }
    if (version == 4) {
        // Row b gets no test address, so its new column stays null.
        sql.push_back("ALTER TABLE profile_entries ADD COLUMN test_url TEXT NULL");
        sql.push_back(
            "UPDATE profile_entries SET test_url = 'https://probe.example' WHERE id = 'a'");
    }
    sql.push_back("PRAGMA user_version = " + std::to_string(version));
    return sql;
}

// A row with only the columns an insert requires.
ProfileEntriesCompanion requiredColumns(const QString& id, ProfileType type = ProfileType::local) {
    ProfileEntriesCompanion entry;
    entry.id = id;
    entry.type = type;
    entry.active = false;
    entry.name = QStringLiteral("X");
    entry.lastUpdate = QDateTime::currentDateTime();
    return entry;
}

class DbTest : public ::testing::Test {
protected:
    QString path() const { return m_dir.filePath(QString::fromLatin1(Db::kFileName)); }

    // Goes around Db so that nothing upgrades the file while it is written. The connection closes
    // on return, before a Db opens the same file.
    void writeFixture(const std::vector<std::string>& statements) {
        SQLite::Database raw(path().toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        for (const auto& sql : statements) {
            raw.exec(sql);
        }
    }

    // Making a Db does not open its file yet. A file that cannot be opened or upgraded therefore
    // shows in the first job, which is why tests expect the exception from version() and not from
    // here.
    std::unique_ptr<Db> makeDb(DbMigrator::StatementHook hook = {}) {
        return std::make_unique<Db>(Db::Options{m_dir.path(), m_dir.path(), std::move(hook)});
    }

    // The file is opened and upgraded before the job runs, so tests also call this to set off the
    // upgrade.
    static int version(Db& db) {
        return runTask(
            db.run([](SQLite::Database& c) { return DbMigrator::storedVersion(c); }).task());
    }

    static void insertRow(Db& db, const ProfileEntriesCompanion& entry) {
        // The table and the entry are copied into the job, so it does not refer to the caller's
        // variables.
        runTask(db.run([table = db.profileEntries(), entry](SQLite::Database& c) {
                      table.insert(c, entry);
                  }).task());
    }

    static std::optional<ProfileEntry> row(Db& db, const QString& id) {
        return runTask(db.run([table = db.profileEntries(), id](SQLite::Database& c) {
                             return table.selectFirst(c, "id = ?", {id});
                         }).task());
    }

    // Gives the column names in table order. SQLite returns no rows for a table that does not
    // exist, so an empty list means the table is missing.
    std::vector<std::string> rawColumns(const std::string& table) const {
        SQLite::Database raw(path().toStdString());
        SQLite::Statement query(raw, "SELECT name FROM pragma_table_info(?)");
        query.bind(1, table);
        std::vector<std::string> names;
        while (query.executeStep()) {
            names.push_back(query.getColumn(0).getString());
        }
        return names;
    }

    int rawVersion() const {
        // SQLiteCpp opens read-only unless told otherwise, so looking at the version cannot change
        // the file.
        SQLite::Database raw(path().toStdString());
        return DbMigrator::storedVersion(raw);
    }

    // Belongs to the fixture, so each test starts with an empty directory, which is removed with
    // its files at the end.
    QTemporaryDir m_dir;
};

TEST_F(DbTest, NewFileGetsBothVersionFiveTables) {
    auto db = makeDb();
    EXPECT_EQ(version(*db), 5);
    EXPECT_EQ(db->schemaVersion(), 5);
    struct stat info {};
    ASSERT_EQ(::stat(path().toLocal8Bit().constData(), &info), 0);
    // Read and write for the owner, nothing for the group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    db.reset();
    std::vector<std::string> expected = ProfileEntriesTable().columns();
    // In a new file even the order of the columns has to match, unlike in the upgrade test, which
    // sorts them first.
    EXPECT_EQ(rawColumns("profile_entries"), expected);
    EXPECT_EQ(rawColumns("app_proxy_entries"),
              (std::vector<std::string>{"mode", "pkg_name", "flags"}));
}

// The file holds subscription addresses with tokens: an older run's open file is closed up on
// opening, and a file that cannot be made private is not opened at all.
TEST_F(DbTest, OpeningMakesTheFilePrivateOrFails) {
    writeFixture(fixtureSql(2));
    // Starts out readable by everyone, so that the 0600 found later must come from opening and not
    // from the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0644), 0);
    auto db = makeDb();
    EXPECT_EQ(version(*db), 5);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &info), 0);
    // The wider mask also takes in the setuid, setgid and sticky bits, which must be clear.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    db.reset();

    ASSERT_TRUE(QFile::remove(path()));
    // A directory under the database's name cannot be opened as a file, which makes the opening
    // fail without needing another user.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QString::fromLatin1(Db::kFileName)));
    db = makeDb();
    EXPECT_THROW(version(*db), FileSystemException);
}

TEST_F(DbTest, UpgradesEveryOlderVersionKeepingItsRows) {
    for (int from = 1; from <= 4; ++from) {
        SCOPED_TRACE(from);
        // All rounds use the same path, and the CREATE TABLE of the next fixture would fail on a
        // file that still has its tables.
        QFile::remove(path());
        writeFixture(fixtureSql(from));
        auto db = makeDb();
        EXPECT_EQ(version(*db), 5);

        const auto alpha = row(*db, QStringLiteral("a"));
        ASSERT_TRUE(alpha);
        EXPECT_EQ(alpha->type, ProfileType::remote);
        EXPECT_TRUE(alpha->active);
        EXPECT_EQ(alpha->name, QStringLiteral("Alpha"));
        EXPECT_EQ(alpha->url, QStringLiteral("https://a.example/sub"));
        // The stored text is 12:00 at +03:00, which is 09:00 in UTC.
        EXPECT_EQ(alpha->lastUpdate, QDateTime(QDate(2024, 5, 1), QTime(9, 0), Qt::UTC));
        // The column holds seconds and Duration counts milliseconds, so 3600 becomes 3,600,000.
        EXPECT_EQ(alpha->updateInterval, Duration(3'600'000));
        EXPECT_EQ(alpha->total, 30);
        EXPECT_EQ(alpha->expire, QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC));
        EXPECT_EQ(alpha->webPageUrl, QStringLiteral("https://a.example"));
        EXPECT_FALSE(alpha->populatedHeaders);
        EXPECT_FALSE(alpha->userOverride);
        // A version-4 test address becomes the profile's override text.
        EXPECT_EQ(
            alpha->profileOverride,
            from == 4 ? std::optional(QStringLiteral("https://probe.example")) : std::nullopt);

        const auto beta = row(*db, QStringLiteral("b"));
        ASSERT_TRUE(beta);
        // Version 1 had no types, so its rows come out as remote; later versions keep the local
        // they stored.
        EXPECT_EQ(beta->type, from == 1 ? ProfileType::remote : ProfileType::local);
        EXPECT_FALSE(beta->active);
        db.reset();

        auto columns = rawColumns("profile_entries");
        // An upgraded table may have its columns in another order than a new one, so the names are
        // compared without regard to order.
        std::sort(columns.begin(), columns.end());
        auto expected = ProfileEntriesTable().columns();
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(columns, expected);
        EXPECT_FALSE(rawColumns("app_proxy_entries").empty());
        EXPECT_TRUE(rawColumns("geo_asset_entries").empty());
    }
}

TEST_F(DbTest, VersionThreeWithAHandAddedTestAddressUpgrades) {
    auto sql = fixtureSql(3);
    sql.insert(sql.end() - 1, "ALTER TABLE profile_entries ADD COLUMN test_url TEXT NULL");
    writeFixture(sql);
    auto db = makeDb();
    EXPECT_EQ(version(*db), 5);
    EXPECT_TRUE(row(*db, QStringLiteral("a")));
}

TEST_F(DbTest, NewerSchemaIsRefusedAndLeftUntouched) {
    // One above the version this code knows, with a table that it does not know either.
    writeFixture({"CREATE TABLE future (x INTEGER)", "PRAGMA user_version = 6"});
    auto db = makeDb();
    try {
        version(*db);
        FAIL() << "opened a newer schema";
    } catch (const UnsupportedError& error) {
        EXPECT_TRUE(error.message().contains(QStringLiteral("schema version 6")));
    }
    db.reset();
    // The refusal must come before any write: the version is still 6 and no profile table was
    // added.
    EXPECT_EQ(rawVersion(), 6);
    EXPECT_TRUE(rawColumns("profile_entries").empty());
}

TEST_F(DbTest, UnknownStepIsAnArgumentError) {
    SQLite::Database raw(":memory:");
    // Steps start from versions 1 to 4, so 0 and 5 lie just outside that range on either side.
    for (int from : {0, 5, -1}) {
        try {
            DbMigrator().runStep(raw, from);
            FAIL() << from;
        } catch (const ArgumentError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Unknown migration from %1").arg(from));
        }
    }
}

// A step cut off halfway, after the old table is gone and the rows sit under the rebuild name,
// must leave nothing of itself: neither in a file taken at that moment (a crash) nor after the
// step fails.
TEST_F(DbTest, InterruptedStepLeavesThePreviousVersionWithItsRows) {
    writeFixture(fixtureSql(1));
    QTemporaryDir crashDir;
    bool interrupt = true;
    auto db = makeDb([&](int from, const std::string& sql) {
        // Acts once, at the drop of the old table in the step from version 1; other statements
        // pass through untouched.
        if (!interrupt || from != 1 || sql != "DROP TABLE profile_entries") {
            return;
        }
        // SQLite's rollback journal is copied with the database when there is one. It is what lets
        // the next opening undo a half-finished transaction; the database file alone could be left
        // with half of the step.
        for (const QString& suffix : {QString(), QStringLiteral("-journal")}) {
            if (QFile::exists(path() + suffix)) {
                QFile::copy(path() + suffix,
                            crashDir.filePath(QString::fromLatin1(Db::kFileName) + suffix));
            }
        }
        // Cleared before the throw, or the retry below would be interrupted at the same statement.
        interrupt = false;
        throw StateError(QStringLiteral("power lost"));
    });
    EXPECT_THROW(version(*db), StateError);
    // The failed step was rolled back, so the file still calls itself version 1 and can be
    // upgraded from there.
    EXPECT_EQ(rawVersion(), 1);

    // The same database retries on its next job and completes.
    EXPECT_EQ(version(*db), 5);
    EXPECT_EQ(row(*db, QStringLiteral("a"))->name, QStringLiteral("Alpha"));
    db.reset();

    // Opens the copy taken during the step, without a hook, as the next start after a crash would.
    Db crashed(Db::Options{crashDir.path(), {}, {}});
    EXPECT_EQ(version(crashed), 5);
    EXPECT_EQ(row(crashed, QStringLiteral("a"))->name, QStringLiteral("Alpha"));
    EXPECT_EQ(row(crashed, QStringLiteral("b"))->type, ProfileType::remote);
}

TEST_F(DbTest, TransactionKeepsAllOrNothingAndSqliteErrorsAreWrapped) {
    auto db = makeDb();
    const auto table = db->profileEntries();
    const auto entry = requiredColumns(QStringLiteral("x"));
    // The insert itself succeeds and the exception comes after it, so the row can be missing below
    // only if the transaction was rolled back.
    EXPECT_THROW(runTask(db->transaction([table, entry](SQLite::Database& c) {
                               table.insert(c, entry);
                               throw StateError(QStringLiteral("abort"));
                           }).task()),
                 StateError);
    EXPECT_FALSE(row(*db, QStringLiteral("x")));

    insertRow(*db, entry);
    try {
        insertRow(*db, entry);
        FAIL() << "duplicate key accepted";
    } catch (const SqliteException& error) {
        // The plain constraint code is expected here, not SQLite's extended code for a primary
        // key.
        EXPECT_EQ(error.resultCode(), SQLITE_CONSTRAINT);
    }
}

TEST_F(DbTest, StoredFormsOfTheProfileColumns) {
    auto db = makeDb();
    auto entry = requiredColumns(QStringLiteral("x"), ProfileType::remote);
    entry.active = true;
    // Uses an offset other than UTC, so that the stored text shows whether the offset is kept.
    entry.lastUpdate = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::OffsetFromUTC, 3 * 3600);
    // Not a whole number of seconds: 90,700 ms is stored as 90, and the lost 700 ms explain the
    // 90,000 read back at the end.
    entry.updateInterval = std::optional(Duration(90'700));
    entry.expire = std::optional(QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC));
    insertRow(*db, entry);

    const auto stored =
        runTask(db->run([](SQLite::Database& c) {
                      // Reads with plain SQL and as text, because the table class would convert
                      // the values back and hide their stored form.
                      SQLite::Statement q(c,
                                          "SELECT type, active, last_update, "
                                          "update_interval, expire, url FROM "
                                          "profile_entries");
                      q.executeStep();
                      return std::vector<std::string>{
                          q.getColumn(0).getString(), q.getColumn(1).getString(),
                          q.getColumn(2).getString(), q.getColumn(3).getString(),
                          q.getColumn(4).getString(), q.getColumn(5).isNull() ? "NULL" : "value"};
                  }).task());
    EXPECT_EQ(stored, (std::vector<std::string>{"remote", "1", "2024-05-01T12:00:00.000 +03:00",
                                                "90", "2025-01-01T00:00:00.000Z", "NULL"}));

    const auto back = row(*db, QStringLiteral("x"));
    ASSERT_TRUE(back);
    // QDateTime compares moments and not their notation, so the time spec needs checks of its own.
    EXPECT_EQ(back->lastUpdate, *entry.lastUpdate);
    // A text with an offset comes back as local time, while one ending in Z comes back as UTC.
    EXPECT_EQ(back->lastUpdate.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(back->expire->timeSpec(), Qt::UTC);
    EXPECT_EQ(back->updateInterval, Duration(90'000));
}

TEST_F(DbTest, PreWriteCheckRefusesBeforeAnySql) {
    // No database is opened here at all: the check needs nothing but the table description and the
    // entry.
    const ProfileEntriesTable table;
    auto entry = requiredColumns(QStringLiteral("x"));
    // The slot is present but its text is too short. That is a different case from the absent
    // slots further down.
    entry.name = QString();
    try {
        table.validate(entry, ProfileEntriesTable::WriteKind::insert);
        FAIL() << "empty name accepted";
    } catch (const InvalidDataException& error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("profile_entries.name: Must at least be 1 characters long."));
    }
    entry.name = QStringLiteral("ok");
    EXPECT_NO_THROW(table.validate(entry, ProfileEntriesTable::WriteKind::insert));

    // Each function empties one required slot. An insert must refuse that, while an update takes
    // an absent slot as a column to leave alone.
    for (auto strip : std::vector<std::function<void(ProfileEntriesCompanion&)>>{
             [](auto& e) { e.id.reset(); }, [](auto& e) { e.active.reset(); },
             [](auto& e) { e.name.reset(); }, [](auto& e) { e.lastUpdate.reset(); }}) {
        auto missing = entry;
        strip(missing);
        EXPECT_THROW(table.validate(missing, ProfileEntriesTable::WriteKind::insert),
                     InvalidDataException);
        EXPECT_NO_THROW(table.validate(missing, ProfileEntriesTable::WriteKind::update));
    }
    auto oddOffset = entry;
    // An offset of 3601 seconds is one hour and one second. The stored form writes offsets in
    // hours and minutes, as in +03:00, so it cannot be kept exactly and is refused, for an update
    // too.
    oddOffset.lastUpdate = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::OffsetFromUTC, 3601);
    EXPECT_THROW(table.validate(oddOffset, ProfileEntriesTable::WriteKind::update),
                 InvalidDataException);
}

TEST_F(DbTest, UpdateWithoutPresentSlotSendsNothing) {
    auto db = makeDb();
    const auto table = db->profileEntries();
    const int changed = runTask(db->run([table](SQLite::Database& c) {
                                      // The empty companion has nothing to set, and an UPDATE
                                      // without assignments is not valid SQL, so the call has to
                                      // return 0 without sending one.
                                      return table.update(c, {}, "id = ?", {QStringLiteral("x")});
                                  }).task());
    EXPECT_EQ(changed, 0);
}

TEST_F(DbTest, WatchRerunsAfterChangesToItsTables) {
    auto db = makeDb();
    auto count = [](SQLite::Database& c) {
        return c.execAndGet("SELECT count(*) FROM profile_entries").getInt();
    };
    // Declared before the subscription that writes to it, so it is still there while the
    // subscription ends.
    std::vector<int> seen;
    auto subscription =
        db->watch({QStringLiteral("profile_entries")}, count).listen([&seen](const int& n) {
            seen.push_back(n);
        });
    // A no-op job queued behind a write runs after the watch's re-run, so its completion means
    // the watch has delivered.
    auto settle = [&db]() { runTask(db->run([](SQLite::Database&) {}).task()); };
    // Lets the first result, 0, arrive before any write, so the sequence below is the same on
    // every run.
    settle();
    for (const char* id : {"p", "q"}) {
        insertRow(*db, requiredColumns(QString::fromLatin1(id)));
        settle();
    }
    // A write to another table does not concern this watch.
    runTask(db->run([](SQLite::Database& c) {
                  c.exec("INSERT INTO app_proxy_entries (mode, pkg_name) VALUES ('include', 'x')");
              }).task());
    settle();
    // The first run gives 0 and the two inserts give 1 and 2. A re-run for the write to the other
    // table would have added a second 2.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));

    subscription.cancel();
    insertRow(*db, requiredColumns(QStringLiteral("r")));
    settle();
    // The table now has three rows, but the cancelled watch reports nothing more, so the list
    // keeps its three earlier entries.
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace quil
