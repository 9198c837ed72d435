/*
 * Exercises the on-disk event journal and the filter that prepares its records for a report. Tests
 * append, acknowledge and list through AppLogJournal, then parse the file itself, so that memory
 * and disk are both checked. Several write the file by hand to reach states that appends would
 * reach slowly or not at all: a full journal, a damaged one, one at the size cap. The last test
 * calls reportEventSnapshot directly, without a journal.
 */
#include "app/core/events/app_log_journal.h"

#include "app/core/error/app_error.h"
#include "app/core/files/atomic_file.h"
#include "tests/support/async_test_util.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// Holds just what a caller supplies; id, schema, platform, version, installation id and the sent
// flag are added by the journal on append.
Json event(const char* name = "appStart") {
    return Json{{"event", name}, {"at", "2026-01-02T03:04:05.000Z"}};
}

void writeRaw(const QString& path, const QByteArray& bytes);

// Reads from disk and not through the journal, so it shows what a restart would find.
Json readJournal(const AppLogJournal& journal) {
    QFile file(journal.filePath());
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return Json::parse(file.readAll().toStdString());
}

// Returns void because ASSERT_TRUE can only leave a void function; a failed open ends this helper
// but not the calling test. The folder must already exist, since QFile does not create it.
void writeRaw(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class AppLogJournalTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Uses dir, so it must stay declared after it. The folder is not made here; the first append
    // has to create it.
    QString folder = dir.path() + QStringLiteral("/quil-private/events");
};

TEST_F(AppLogJournalTest, AppendsStoredRecordsAndEvictsAtCapacity) {
    {
        // Fill the journal through its own code once, then copy the record 500 times on disk:
        // 500 real appends would each flush the whole file.
        AppLogJournal seed(folder);
        test::runTask(seed.append(event(), QStringLiteral("1.0.0+1")));
        Json document = readJournal(seed);
        Json records = Json::array();
        for (int i = 0; i < 500; ++i) {
            Json copy = document["records"][0];
            // Pads the index to 32 digits, so record 7 ends in "07" after thirty zeros. Ids must
            // differ, or acknowledging one record below would mark others as well.
            copy["id"] = QStringLiteral("%1").arg(i, 32, 10, QLatin1Char('0')).toStdString();
            records.push_back(copy);
        }
        document["records"] = records;
        writeRaw(seed.filePath(), QByteArray::fromStdString(document.dump()));
    }
    AppLogJournal journal(folder);
    // Makes the new journal load the file before installationId is dereferenced below.
    test::runTask(journal.pending());
    const Json first = readJournal(journal)["records"][0];
    EXPECT_EQ(first["schema"], 1);
    EXPECT_EQ(first["platform"], "macos");
    EXPECT_EQ(first["app_version"], "1.0.0+1");
    EXPECT_EQ(first["installation_id"], journal.installationId()->toStdString());
    EXPECT_EQ(first["sent"], false);

    // This is record 501: the one at index 0 goes, unsent, so the journal's dropped count rises
    // from 0 to 1 and the newcomer at index 499 carries that count.
    test::runTask(journal.append(event("appPause"), QStringLiteral("1.0.0+1")));
    Json document = readJournal(journal);
    EXPECT_EQ(document["records"].size(), 500u);
    EXPECT_EQ(document["dropped"], 1);
    EXPECT_EQ(document["records"][499]["dropped"], 1);
    EXPECT_NE(document["records"][0]["id"], first["id"]) << "the oldest unsent record went";

    // Index 10 is chosen because ten older unsent records stand before it; its eviction shows that
    // being sent outweighs age.
    const QString sentId = QString::fromStdString(document["records"][10]["id"].get<std::string>());
    test::runTask(journal.acknowledge({sentId}));
    test::runTask(journal.append(event(), QStringLiteral("1.0.0+1")));
    document = readJournal(journal);
    EXPECT_EQ(document["dropped"], 1) << "a sent record is evicted first and costs nothing";
    for (const auto& record : document["records"]) {
        EXPECT_NE(record["id"], sentId.toStdString());
    }
}

TEST_F(AppLogJournalTest, PendingAndAcknowledge) {
    AppLogJournal journal(folder);
    // 45 exceeds the batch limit of 40, and the 43 left after two acknowledgments still do, so
    // both batches are full.
    for (int i = 0; i < 45; ++i) {
        test::runTask(journal.append(event(), QStringLiteral("v")));
    }
    auto batch = test::runTask(journal.pending());
    ASSERT_EQ(batch.size(), 40u);
    EXPECT_FALSE(batch[0].contains("sent"));
    const QString a = QString::fromStdString(batch[0]["id"].get<std::string>());
    const QString b = QString::fromStdString(batch[1]["id"].get<std::string>());
    // The last id matches no record and must be ignored without failing the other two.
    test::runTask(journal.acknowledge({a, b, QStringLiteral("00000000000000000000000000000000")}));
    batch = test::runTask(journal.pending());
    EXPECT_EQ(batch.size(), 40u);
    EXPECT_NE(batch[0]["id"], a.toStdString());
    // Listing does not use records up: without an acknowledgment the same call gives a full batch
    // again.
    EXPECT_EQ(test::runTask(journal.pending()).size(), 40u);
}

TEST_F(AppLogJournalTest, WriteFailureDuringAcknowledgeLeavesRecordsUnsent) {
    AppLogJournal journal(folder);
    test::runTask(journal.append(event(), QStringLiteral("v")));
    const auto id = QString::fromStdString(test::runTask(journal.pending())[0]["id"].get<std::string>());
    // Throws once the new content is ready but before it replaces the journal, so the old file
    // must survive.
    AtomicFile::setBeforeRenameHookForTests([](const QString&) { throw StateError(QStringLiteral("disk gone")); });
    EXPECT_THROW(test::runTask(journal.acknowledge({id})), StateError);
    // The hook is static; left in place it would break journal writes in later tests.
    AtomicFile::setBeforeRenameHookForTests({});
    // Memory must agree with the disk: had the record been marked sent before the write failed,
    // this batch would be empty.
    EXPECT_EQ(test::runTask(journal.pending()).size(), 1u);
    EXPECT_EQ(readJournal(journal)["records"][0]["sent"], false) << "the file on disk stayed whole";
}

TEST_F(AppLogJournalTest, UnusableFilesAreDiscardedWhole) {
    const Json valid = {{"installation", "0123456789abcdef0123456789abcdef"},
                        {"dropped", 7},
                        {"records", Json::array({{{"id", "x"}, {"sent", false}}})}};
    QByteArray exact = QByteArray::fromStdString(valid.dump());
    // Trailing spaces are legal JSON, so the file reaches the cap exactly without changing its
    // content.
    exact += QByteArray(AppLogJournal::kMaxFileBytes - exact.size(), ' ');
    Json upper = valid;
    upper["installation"] = "0123456789ABCDEF0123456789ABCDEF";
    // A record holding lists nested as deep as the size cap allows: copying it once loaded
    // recursed once per level and overflowed the stack at start-up.
    const std::string deepHead = R"({"installation":"0123456789abcdef0123456789abcdef","records":[{"id":"x","sent":false,"v":)";
    // The 3 is the closing "}]}"; the remaining bytes are halved between opening and closing
    // brackets. The file therefore stays within the cap, and its size is not what gets it refused.
    const std::size_t levels = (AppLogJournal::kMaxFileBytes - deepHead.size() - 3) / 2;
    const QByteArray deep = QByteArray::fromStdString(deepHead + std::string(levels, '[') + std::string(levels, ']') + "}]}");
    const struct {
        const char* name;
        QByteArray bytes;
        bool kept;
    } cases[] = {
        {"exactly 1 MiB", exact, true},
        {"one byte more", exact + " ", false},
        {"upper-case installation", QByteArray::fromStdString(upper.dump()), false},
        {"not JSON", "{", false},
        {"record without sent", R"({"installation":"0123456789abcdef0123456789abcdef","records":[{"id":"x"}]})", false},
        {"a record nested to the size cap", deep, false},
        {"a repeated key", R"({"installation":"0123456789abcdef0123456789abcdef","records":[],"records":[]})", false},
    };
    for (const auto& c : cases) {
        // Starts each case from an empty folder, remade because writeRaw cannot create it.
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        AppLogJournal journal(folder);
        // Written after the journal is constructed, which works because the file is loaded on
        // first use and not in the constructor.
        writeRaw(journal.filePath(), c.bytes);
        test::runTask(journal.append(event(), QStringLiteral("v")));
        const Json document = readJournal(journal);
        // A kept file retains its installation, its count of 7 and its old record beside the new
        // one. A discarded file leaves a fresh installation, a zero count and the new record
        // alone.
        EXPECT_EQ(document["installation"] == "0123456789abcdef0123456789abcdef", c.kept) << c.name;
        EXPECT_EQ(document["records"].size(), c.kept ? 2u : 1u) << c.name;
        EXPECT_EQ(document["dropped"], c.kept ? 7 : 0) << c.name;
    }
}

TEST_F(AppLogJournalTest, RecentForReportGivesTheNewestTwentyFiltered) {
    AppLogJournal journal(folder);
    // With nothing appended yet, the answer is an empty list and not an error.
    EXPECT_TRUE(test::runTask(journal.recentForReport()).empty());
    for (int i = 0; i < 25; ++i) {
        Json record = event("operationComplete");
        // Numbers the records 0 to 24, so the newest twenty run from 5 to 24, oldest first.
        record["duration_ms"] = i;
        test::runTask(journal.append(record, QStringLiteral("1.2.3+4")));
    }
    const auto recent = test::runTask(journal.recentForReport());
    ASSERT_EQ(recent.size(), 20u);
    EXPECT_EQ(recent.front()["duration_ms"], 5);
    EXPECT_EQ(recent.back()["duration_ms"], 24);
    // A broken file is named, never quoted: what it holds may be a secret.
    const struct {
        const char* name;
        QByteArray bytes;
        QString message;
    } broken[] = {
        {"one byte past the cap", QByteArray(AppLogJournal::kMaxFileBytes + 1, ' '), QStringLiteral("Event journal too large")},
        {"not JSON", R"({"records":[{"grant":"sk-0123456789abcdef" x]})", QStringLiteral("Event journal is not JSON")},
        {"nested past the depth", QByteArray(40, '[') + QByteArray(40, ']'), QStringLiteral("Event journal is not JSON")},
    };
    for (const auto& c : broken) {
        // The same journal object has already appended records, so the errors below show that
        // recentForReport reads the file again instead of trusting memory.
        writeRaw(journal.filePath(), c.bytes);
        // EXPECT_THROW cannot compare the message, hence the explicit catch; a call that returns
        // normally is reported as a failure.
        try {
            test::runTask(journal.recentForReport());
            ADD_FAILURE() << c.name;
        } catch (const FormatException& e) {
            EXPECT_EQ(e.message(), c.message) << c.name;
        }
    }
}

TEST(ReportEventSnapshotTest, FiltersFieldByField) {
    // Mixes fields that pass with ones that must vanish: mode, os_error_code, sent, message and
    // three of the four frames are absent from the result.
    const Json base = {{"event", "operationFailed"},  {"at", "2026-01-02T03:04:05.123Z"},
                       {"mode", "external"},          {"state", "connected"},
                       {"error_kind", "network"},     {"cause_type", "GrpcError"},
                       {"rpc_code", 14},              {"os_error_code", 2000000},
                       {"frames", Json::array({"app/a.cpp:1:2", "/etc/passwd.cpp:1", "app/../x.cpp:1", "free text"})},
                       {"schema", 1},                 {"id", "0123456789abcdef0123456789abcdef"},
                       {"installation_id", "0123456789abcdef0123456789abcdef"},
                       {"app_version", "1.0.0+7"},    {"platform", "macos"},
                       {"dropped", 0},                {"sent", true},
                       {"message", "user@example.com"}};
    const auto snapshot = reportEventSnapshot(base);
    ASSERT_TRUE(snapshot);
    // Comparing the dumped text pins the field order too, which differs from the order in base.
    EXPECT_EQ(snapshot->dump(),
              R"({"schema":1,"id":"0123456789abcdef0123456789abcdef","installation_id":"0123456789abcdef0123456789abcdef","app_version":"1.0.0+7","platform":"macos","at":"2026-01-02T03:04:05.123Z","event":"operationFailed","dropped":0,"state":"connected","cause_type":"GrpcError","error_kind":"network","rpc_code":14,"frames":["app/a.cpp:1:2"]})");

    Json home = base;
    home["event"] = "homeError";
    home["home_error_code"] = "somethingElse";
    EXPECT_FALSE(reportEventSnapshot(home));
    // A bad value in one of these fields rejects the whole record, while a bad frame is merely
    // left out. The date has the right shape but names month 13.
    const std::pair<const char*, Json> breaks[] = {
        {"schema", 2}, {"id", "ABC"}, {"app_version", "v1"}, {"at", "2026-13-45T99:99:99.000Z"},
        {"platform", "beos"}, {"event", "unknownEvent"}, {"dropped", -1},
    };
    for (const auto& [key, value] : breaks) {
        // A fresh copy each time keeps one bad field from hiding the effect of the next.
        Json broken = base;
        broken[key] = value;
        EXPECT_FALSE(reportEventSnapshot(broken)) << key;
    }
}

}  // namespace
}  // namespace quil
