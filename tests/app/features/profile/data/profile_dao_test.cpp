/*
 * Runs ProfileDao against a real SQLite database in a temporary folder and checks which rows its
 * inserts, edits and watches leave behind. The fixture turns a ProfileEntity into an insert entry,
 * waits for the DAO's task and reads rows back by id; rows the DAO would not produce are written
 * with raw SQL through the same Db. Two rules recur: at most one row is active, and inserted names
 * are unique. Watches deliver asynchronously, so the watch test calls settle() before it counts
 * deliveries. The last test reaches the data source through the provider container instead of
 * building it directly.
 */
#include "app/features/profile/data/profile_dao.h"

#include "app/features/profile/data/profile_data_source_provider.h"
#include "tests/support/fake_clock.h"

#include "app/core/db/db.h"
#include "app/core/db/sqlite_exception.h"
#include "app/features/profile/data/profile_entity_mapper.h"
#include "app/features/profile/data/profile_entry_mapper.h"
#include "tests/support/async_test_util.h"
#include "tests/support/log_capture.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quil {
namespace {

using test::runTask;
using test::startTask;
using test::waitReady;
using Json = nlohmann::ordered_json;

// Profiles are active unless told otherwise, so a plain insert also competes for the single active
// place. The update time is fixed, which lets a test see whether an edit touched it.
ProfileEntity localProfile(const QString& id, const QString& name, bool active = true) {
    return ProfileEntity::local({id, active, name,
                                 QDateTime::fromMSecsSinceEpoch(1'700'000'000'000), std::nullopt,
                                 QStringLiteral("{}"), std::nullopt});
}

class ProfileDaoTest : public ::testing::Test {
protected:
    // An exception from the DAO's task comes out of this call, which the tests of refused records
    // rely on.
    void insert(const ProfileEntity& profile) {
        runTask(m_dao.insert(ProfileEntityMapper::toInsertEntry(profile)));
    }
    // Gives an empty optional when no row has the id. A row whose stored date cannot be read
    // throws FormatException instead.
    std::optional<ProfileEntry> byId(const QString& id) { return runTask(m_dao.getById(id)); }
    // Counts in SQL, past the DAO, so a second active row cannot be hidden by a query that returns
    // just one.
    int activeCount() {
        return runTask(
            m_db->run([](SQLite::Database& c) {
                    return c.execAndGet("SELECT count(*) FROM profile_entries WHERE active = 1")
                        .getInt();
                })
                .task());
    }
    // The job holds its own copy of the statement because it runs from the database's queue.
    void rawExec(std::string sql) {
        runTask(m_db->run([sql](SQLite::Database& c) { c.exec(sql); }).task());
    }
    // Queued behind earlier jobs: once it is done, every watch re-run before it has delivered.
    void settle() {
        runTask(m_db->run([](SQLite::Database&) {}).task());
    }

    // The folder is declared first and so removed last, after the DAO and the database that keeps
    // its file there are gone.
    QTemporaryDir m_dir;
    std::shared_ptr<Db> m_db = std::make_shared<Db>(Db::Options{m_dir.path(), {}, {}});
    ProfileDao m_dao{m_db};
};

// An inactive insert leaves the active row alone, while an active one takes its place: a stays
// active after b and loses the flag to c.
TEST_F(ProfileDaoTest, NewActiveProfileIsTheOnlyActiveOne) {
    insert(localProfile(QStringLiteral("a"), QStringLiteral("A")));
    insert(localProfile(QStringLiteral("b"), QStringLiteral("B"), false));
    EXPECT_TRUE(byId(QStringLiteral("a"))->active);
    insert(localProfile(QStringLiteral("c"), QStringLiteral("C")));
    EXPECT_EQ(activeCount(), 1);
    EXPECT_TRUE(byId(QStringLiteral("c"))->active);
    EXPECT_FALSE(byId(QStringLiteral("a"))->active);
}

TEST_F(ProfileDaoTest, TakenNamesGainDigitsAndTheOlderRowKeepsTheName) {
    insert(localProfile(QStringLiteral("a"), QStringLiteral("Smart")));
    insert(localProfile(QStringLiteral("b"), QStringLiteral("Smart")));
    insert(localProfile(QStringLiteral("c"), QStringLiteral("Smart")));
    // The pattern requires at least one digit from 0 to 8 after the name, so "Smart3" and
    // "Smart31" match while a bare "Smart" does not.
    const QRegularExpression suffixed(QStringLiteral("^Smart[0-8]+$"));
    const QString second = byId(QStringLiteral("b"))->name;
    const QString third = byId(QStringLiteral("c"))->name;
    EXPECT_TRUE(suffixed.match(second).hasMatch()) << second.toStdString();
    EXPECT_TRUE(suffixed.match(third).hasMatch()) << third.toStdString();
    EXPECT_NE(second, third);
    // Looking the plain name up finds the first row, so the later inserts were renamed and a was
    // not.
    EXPECT_EQ(runTask(m_dao.getByName(QStringLiteral("Smart")))->id, QStringLiteral("a"));
}

// All thirty inserts are started before the first is awaited. Each has to find a free name and
// store its row without another insert slipping in between, or two rows could settle on the same
// name.
TEST_F(ProfileDaoTest, NamesStayUniqueUnderConcurrentInserts) {
    std::vector<SharedFuture<void>> pending;
    for (int i = 0; i < 30; ++i) {
        pending.push_back(startTask(m_dao.insert(ProfileEntityMapper::toInsertEntry(
            localProfile(QStringLiteral("id%1").arg(i), QStringLiteral("Same"))))));
    }
    for (const auto& future : pending) {
        waitReady(future);
    }
    // Rows and distinct names are counted in one pass. Two equal totals of 30 mean that nothing
    // was lost and that no name occurs twice.
    const auto names =
        runTask(m_db->run([](SQLite::Database& c) {
                        SQLite::Statement q(c, "SELECT name FROM profile_entries");
                        QSet<QString> seen;
                        int rows = 0;
                        while (q.executeStep()) {
                            seen.insert(QString::fromStdString(q.getColumn(0).getString()));
                            ++rows;
                        }
                        return std::pair(rows, seen.size());
                    })
                    .task());
    EXPECT_EQ(names.first, 30);
    EXPECT_EQ(names.second, 30);
    // Every one of the thirty profiles asked to be active, so the rule of one active row has to
    // hold under the same load.
    EXPECT_EQ(activeCount(), 1);
}

// Both refused profiles ask to be active. If a failed insert had already cleared the flag of the
// current row and kept that change, a would no longer be active afterwards.
TEST_F(ProfileDaoTest, RefusedRecordsChangeNothing) {
    insert(localProfile(QStringLiteral("a"), QStringLiteral("A")));
    EXPECT_THROW(insert(localProfile(QStringLiteral("b"), QString())), InvalidDataException);
    EXPECT_TRUE(byId(QStringLiteral("a"))->active);
    EXPECT_FALSE(byId(QStringLiteral("b")));
    // This one fails in the database, on the id that is already taken, while the empty name above
    // is refused with InvalidDataException.
    EXPECT_THROW(insert(localProfile(QStringLiteral("a"), QStringLiteral("Again"))),
                 SqliteException);
    EXPECT_TRUE(byId(QStringLiteral("a"))->active);
}

TEST_F(ProfileDaoTest, EditAppliesPresentSlotsAndSkipsMissingRows) {
    insert(localProfile(QStringLiteral("a"), QStringLiteral("A")));
    insert(localProfile(QStringLiteral("b"), QStringLiteral("B"), false));
    // A slot that is not set leaves its column alone, and a slot holding an empty optional clears
    // it. Here the name is replaced and profileOverride cleared, while active and lastUpdate keep
    // their values.
    ProfileEntriesCompanion change;
    change.name = QStringLiteral("Renamed");
    change.profileOverride = std::optional<QString>();
    runTask(m_dao.edit(QStringLiteral("a"), change));
    auto a = byId(QStringLiteral("a"));
    EXPECT_EQ(a->name, QStringLiteral("Renamed"));
    EXPECT_FALSE(a->profileOverride);
    EXPECT_TRUE(a->active);
    EXPECT_EQ(a->lastUpdate, QDateTime::fromMSecsSinceEpoch(1'700'000'000'000));

    // An edit does not check names, and naming `active` moves the active row.
    ProfileEntriesCompanion activate;
    activate.active = true;
    activate.name = QStringLiteral("Renamed");
    runTask(m_dao.edit(QStringLiteral("b"), activate));
    EXPECT_TRUE(byId(QStringLiteral("b"))->active);
    EXPECT_EQ(byId(QStringLiteral("b"))->name, QStringLiteral("Renamed"));
    EXPECT_EQ(activeCount(), 1);

    // The capture starts just before the edit of an absent row. Such an edit is logged and neither
    // throws nor creates a row.
    test::LogCapture log;
    runTask(m_dao.edit(QStringLiteral("gone"), change));
    EXPECT_TRUE(
        log.lines().contains(QStringLiteral("Info|ProfileDao|profile with id : [gone] deleted")))
        << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(byId(QStringLiteral("gone")));
}

// The expected number of deliveries is 1 for the empty table, 2 after the active insert, still 2
// after two changes to an inactive row, and 3 after the active row is renamed.
TEST_F(ProfileDaoTest, WatchDeliversTheActiveRowOnlyWhenItChanges) {
    std::vector<std::optional<ProfileEntry>> seen;
    auto subscription = m_dao.watchActiveProfile().listen(
        [&seen](const std::optional<ProfileEntry>& row) { seen.push_back(row); });
    settle();
    // The sizes are asserted rather than expected because the next line indexes the vector.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0]);

    insert(localProfile(QStringLiteral("a"), QStringLiteral("A")));
    settle();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]->id, QStringLiteral("a"));

    // Changes elsewhere in the table leave the active row as it was.
    insert(localProfile(QStringLiteral("b"), QStringLiteral("B"), false));
    ProfileEntriesCompanion rename;
    rename.name = QStringLiteral("B2");
    runTask(m_dao.edit(QStringLiteral("b"), rename));
    settle();
    EXPECT_EQ(seen.size(), 2u);

    // The same companion is used again with a new name, so the edit of a differs from the edit of
    // b in nothing but the row and the text.
    rename.name = QStringLiteral("A2");
    runTask(m_dao.edit(QStringLiteral("a"), rename));
    settle();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2]->name, QStringLiteral("A2"));
}

TEST_F(ProfileDaoTest, RecordsRoundTripThroughRows) {
    // The counters 1, 2, 3 and the expiry of 4 seconds are all different, so columns mixed up on
    // the way in or out would break the equality. One optional field is left empty to cover that
    // case as well.
    const auto remote = ProfileEntity::remote(
        {QStringLiteral("r"), false, QStringLiteral("Remote"),
         QStringLiteral("https://x.example/s"), QDateTime::fromMSecsSinceEpoch(1'700'000'000'000),
         ProfileOptions{std::chrono::hours(6)},
         SubscriptionInfo{1, 2, 3, QDateTime::fromSecsSinceEpoch(4),
                          QStringLiteral("https://web.example"), std::nullopt},
         Json({{"profile-title", "T"}}), QStringLiteral("{\"warp\":{}}"),
         UserOverride{1, QStringLiteral("Mode"), true, std::nullopt, false, false}});
    const auto local = localProfile(QStringLiteral("l"), QStringLiteral("Local"), false);
    insert(remote);
    insert(local);
    EXPECT_EQ(ProfileEntryMapper::toEntity(*byId(QStringLiteral("r"))), remote);
    const auto storedLocal = byId(QStringLiteral("l"));
    EXPECT_EQ(ProfileEntryMapper::toEntity(*storedLocal), local);
    EXPECT_FALSE(storedLocal->populatedHeaders);
    EXPECT_FALSE(storedLocal->url);

    // An update never names id, type, active or url.
    const auto update = ProfileEntityMapper::toUpdateEntry(remote);
    EXPECT_FALSE(update.id || update.type || update.active || update.url);
    EXPECT_TRUE(update.upload && update.expire && update.updateInterval);
    // A local profile leaves the interval and traffic slots unset, so an update does not touch
    // those columns. Its headers slot is set but empty, so stored headers are cleared.
    const auto localUpdate = ProfileEntityMapper::toUpdateEntry(local);
    EXPECT_FALSE(localUpdate.updateInterval || localUpdate.upload);
    EXPECT_TRUE(localUpdate.populatedHeaders && !*localUpdate.populatedHeaders);
}

// Raw SQL makes rows that an entity could not: r is remote without a url, and n holds the JSON
// text null where headers belong. Row p has a url but lacks an expiry, so it converts and loses
// just its subscription information.
TEST_F(ProfileDaoTest, RowsThatCannotBeRecords) {
    rawExec(
        "INSERT INTO profile_entries (id, type, active, name, last_update) VALUES "
        "('r', 'remote', 0, 'R', '2024-05-01T00:00:00Z'), "
        "('n', 'local', 0, 'N', '2024-05-01T00:00:00Z'), "
        "('p', 'remote', 0, 'P', '2024-05-01T00:00:00Z')");
    rawExec("UPDATE profile_entries SET populated_headers = 'null' WHERE id = 'n'");
    rawExec(
        "UPDATE profile_entries SET url = 'https://x.example', upload = 1, download = 2, "
        "total = 3 WHERE id = 'p'");
    EXPECT_THROW(ProfileEntryMapper::toEntity(*byId(QStringLiteral("r"))), FormatException);
    EXPECT_THROW(ProfileEntryMapper::toEntity(*byId(QStringLiteral("n"))), FormatException);
    // Partly filled subscription columns read back without subscription information.
    EXPECT_FALSE(ProfileEntryMapper::toEntity(*byId(QStringLiteral("p"))).asRemote()->subInfo);

    // The date is parsed while the row is read, so the failure comes from getById itself, before
    // any mapping to an entity.
    rawExec("UPDATE profile_entries SET last_update = 'soon' WHERE id = 'p'");
    EXPECT_THROW(byId(QStringLiteral("p")), FormatException);
}

TEST(ProfileDataSourceProviderTest, OneDatabaseInTheDatabaseFolder) {
    // The folder and the clock are declared before the container so that they outlive it.
    QTemporaryDir dir;
    test::FakeClock clock;
    Container container({.overrides = {appDirectoriesProvider.overrideWithValue(
                             Directories{dir.path(), dir.path(), dir.path()})},
                         .scheduler = &clock});
    // The database path depends on the directories, so their future is awaited before the data
    // source is read.
    runTask(container.future(appDirectoriesProvider).task());
    auto source = container.read(profileDataSourceProvider);
    // Two reads have to give the same object; separate Db objects would not share one job queue.
    EXPECT_EQ(container.read(dbProvider), container.read(dbProvider));
    runTask(source->insert(ProfileEntityMapper::toInsertEntry(
        localProfile(QStringLiteral("a"), QStringLiteral("A")))));
    EXPECT_TRUE(runTask(source->getById(QStringLiteral("a"))));
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("quil-database/db.sqlite"))));
}

}  // namespace
}  // namespace quil
