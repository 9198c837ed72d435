/*
 * Exercises MeasurementJournal on real files in a temporary folder, comparing what the journal
 * answers with what lies on disk. A record is stored as running by begin, becomes pending and a
 * candidate for the latest report through finish, and leaves the pending ones through acknowledge.
 * Helpers build whole documents with the journal's own key order and spacing, which is what allows
 * byte comparisons. Each case opens a new journal object, so its content has to come from the file
 * and not from memory.
 */
#include "app/quil/data/measurement_journal.h"

#include "app/core/error/app_error.h"
#include "app/quil/domain/diagnostics.h"
#include "app/core/files/atomic_file.h"
#include "tests/support/async_test_util.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <optional>
#include <vector>

#include <sys/stat.h>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// Thirty-two small hex digits, the form the journal accepts. Being fixed, it also shows whether a
// journal kept the seeded identity or made a new one.
const std::string kInstallation = "fedcba9876543210fedcba9876543210";

// The number in hex, filled with zeros to 32 digits: idOf(600) ends in 258.
std::string idOf(int n) {
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')).toStdString();
}

// A finished measurement as the speed test hands it over.
Json measurement(int n, const std::string& startedAt = "2026-03-01T07:00:00.000Z") {
    // Carries neither an installation id nor a running mark, since the journal adds both itself.
    // The start time is the same unless a test gives another.
    return Json{{"schema", 1},         {"id", idOf(n)},          {"started_at", startedAt},
                {"platform", "macos"}, {"app_version", "1.4.0+52"}, {"mode", "direct"},
                {"vpn_connected", false}, {"route_changed", false}, {"status", "complete"},
                {"download_mbps", 50.5}, {"upload_mbps", 10},     {"latency_ms", 20},
                {"duration_ms", 8000}, {"services", Json::object()}};
}

// A journal document in the form the journal writes it, so a rewrite of it is byte-identical:
// records started at one time, so the last one is the latest.
Json document(const std::vector<Json>& records) {
    // The JSON type keeps keys in order of insertion. Both the order of the records and the place
    // of each key matter here, because the result is compared byte by byte.
    Json map = Json::object();
    for (const auto& record : records) {
        Json stored = record;
        // Added after the record's own keys, and to the copy only, so the snapshot below is made
        // from a record without the id.
        stored["installation_id"] = kInstallation;
        map[record["id"].get<std::string>()] = stored;
    }
    Json journal{{"installation_id", kInstallation}, {"records", map}};
    if (!records.empty()) {
        // With equal start times the later record is the latest, so the last one is taken without
        // comparing any times.
        journal["last_measurement"] = *measurementReportSnapshot(records.back());
    }
    return journal;
}

QByteArray bytesOf(const Json& json) {
    return QByteArray::fromStdString(json.dump());
}

std::vector<Json> finished(int count) {
    std::vector<Json> records;
    for (int i = 0; i < count; ++i) {
        records.push_back(measurement(i));
    }
    return records;
}

// A document padded to exactly `size` bytes through an extra key of its only record.
QByteArray documentOfSize(qint64 size) {
    Json record = measurement(1);
    record["pad"] = "";
    // Measured with the key and its empty text already in place, so each further 'x' adds exactly
    // one byte. The wanted size must not be below this base.
    const auto base = bytesOf(document({record})).size();
    record["pad"] = std::string(static_cast<std::size_t>(size - base), 'x');
    return bytesOf(document({record}));
}

std::vector<std::string> idsOf(const std::vector<Json>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) {
        ids.push_back(record["id"].get<std::string>());
    }
    return ids;
}

// The end is not included: idRange(0, 499) gives 499 ids, the last of them idOf(498).
std::vector<std::string> idRange(int from, int to) {
    std::vector<std::string> ids;
    for (int i = from; i < to; ++i) {
        ids.push_back(idOf(i));
    }
    return ids;
}

// The error's message, or empty when the task succeeded.
QString failureOf(QCoro::Task<void> task) {
    // Only the app's own errors are turned into text; any other exception goes on to the test and
    // fails it.
    try {
        test::runTask(std::move(task));
    } catch (const AppError& error) {
        return error.message();
    }
    return {};
}

class MeasurementJournalTest : public ::testing::Test {
protected:
    // The hook belongs to the process, not to the journal. Left in place after a failed assertion,
    // it would break the writes of later tests.
    void TearDown() override { AtomicFile::setBeforeRenameHookForTests({}); }

    void seed(const QByteArray& bytes) {
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile file(journalPath());
        // Truncating matters, as a shorter document written over a longer one would otherwise keep
        // the old tail.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    static QByteArray contentOf(const QString& path) {
        QFile file(path);
        // A missing file reads as empty, so tests that need the difference ask for the file's
        // existence.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static mode_t modeOf(const QString& path) {
        // The mask strips the file type and leaves the permission bits; a path that cannot be
        // examined gives 0.
        struct stat info {};
        return ::stat(path.toUtf8().constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
    QString journalPath() const { return folder + QStringLiteral("/measurements.json"); }
    QString corruptPath() const { return folder + QStringLiteral("/measurements.corrupt"); }
    Json onDisk() const { return Json::parse(contentOf(journalPath()).toStdString()); }

    QTemporaryDir dir;
    // Built from `dir`, which must stay declared above it. Neither level of the folder exists at
    // first, so a journal that is not seeded has to create both.
    QString folder = dir.path() + QStringLiteral("/quil-private/diagnostics");
};

TEST_F(MeasurementJournalTest, StoredCases) {
    using Act = std::function<QCoro::Task<void>(MeasurementJournal&)>;
    // What a crash leaves behind: a record that still carries the running mark. Its report form
    // was never written, so the document still names record 1 as the latest.
    Json crashed = measurement(2);
    crashed["status"] = "interrupted";
    crashed["_running"] = true;
    Json unclean = document({measurement(1)});
    unclean["records"][idOf(2)] = crashed;
    unclean["records"][idOf(2)]["installation_id"] = kInstallation;
    // Indented, while the journal writes without spaces. Any rewrite would change the bytes, so an
    // unchanged file proves that it was only read.
    const QByteArray spaced = QByteArray::fromStdString(unclean.dump(1));
    struct Case {
        const char* name;
        std::optional<QByteArray> seed;
        Act act;
        // The message the act must fail with.
        QString failure;                  // empty: the act succeeds
        bool fileUnchanged = false;       // the seed's bytes are still the journal afterwards
        std::optional<std::string> latest;
        // In the order of the document, which is also the order in which pending() hands the
        // records out.
        std::vector<std::string> pending;
    };
    // The queue holds 500 records. With 499 stored, begin still fits one in; with 500 it refuses
    // and leaves the file alone. A finish may exceed the limit and make 501, so a result already
    // measured is not lost. The size limit includes its bound: exactly 4 MiB is read.
    const Case cases[] = {
        {"499 records take one more", bytesOf(document(finished(499))),
         [](MeasurementJournal& j) -> QCoro::Task<void> { co_await j.begin(measurement(600)); }, {}, false,
         idOf(498), idRange(0, 499)},
        {"500 records refuse a new one", bytesOf(document(finished(500))),
         [](MeasurementJournal& j) -> QCoro::Task<void> { co_await j.begin(measurement(600)); },
         QStringLiteral("Measurement queue full"), true, idOf(499), idRange(0, 500)},
        {"finish is not limited", bytesOf(document(finished(500))),
         [](MeasurementJournal& j) -> QCoro::Task<void> { co_await j.finish(measurement(600)); }, {}, false,
         idOf(600), [] { auto ids = idRange(0, 500); ids.push_back(idOf(600)); return ids; }()},
        {"a file of exactly 4 MiB is read", documentOfSize(MeasurementJournal::kMaxFileBytes),
         [](MeasurementJournal& j) -> QCoro::Task<void> { co_await j.pending(); }, {}, true,
         idOf(1), {idOf(1)}},
        {"a running record left by a crash comes back interrupted", spaced,
         [](MeasurementJournal& j) -> QCoro::Task<void> { co_await j.pending(); }, {}, false, idOf(2),
         {idOf(1), idOf(2)}},
        {"a running record is never pending", std::nullopt,
         [](MeasurementJournal& j) -> QCoro::Task<void> {
             // Record 2 starts a day later, yet while it runs it is neither pending nor the
             // latest.
             co_await j.finish(measurement(1));
             co_await j.begin(measurement(2, "2026-03-02T00:00:00.000Z"));
         },
         {}, false, idOf(1), {idOf(1)}},
        {"the latest stays after its acknowledgement", std::nullopt,
         [](MeasurementJournal& j) -> QCoro::Task<void> {
             co_await j.begin(measurement(1));
             co_await j.finish(measurement(1));
             // Acknowledging takes the record off the pending list, but its report form is kept
             // apart and stays.
             co_await j.acknowledge(QString::fromStdString(idOf(1)));
         },
         {}, false, idOf(1), {}},
        {"equal start times: the later record wins", std::nullopt,
         [](MeasurementJournal& j) -> QCoro::Task<void> {
             // Both start at the same moment, so the one finished last becomes the latest,
             // although its id is the lower one.
             co_await j.finish(measurement(2));
             co_await j.finish(measurement(1));
         },
         {}, false, idOf(1), {idOf(2), idOf(1)}},
        {"an earlier start never replaces the latest", std::nullopt,
         [](MeasurementJournal& j) -> QCoro::Task<void> {
             // One microsecond later than the other. The times must be compared as times and in
             // full precision: as text, "000001Z" sorts before "000Z", and cut to milliseconds the
             // two would be equal and record 2 would win.
             co_await j.finish(measurement(1, "2026-03-01T07:00:00.000001Z"));
             co_await j.finish(measurement(2, "2026-03-01T07:00:00.000Z"));
         },
         {}, false, idOf(1), {idOf(1), idOf(2)}},
        {"an unloaded journal is only read for the report", spaced,
         [](MeasurementJournal& j) -> QCoro::Task<void> { co_await j.latestForReport(); }, {}, true, idOf(1),
         {idOf(1), idOf(2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, and one without a seed must find no journal.
        QFile::remove(journalPath());
        if (c.seed) {
            seed(*c.seed);
        }
        MeasurementJournal journal(folder);
        EXPECT_EQ(failureOf(c.act(journal)), c.failure);
        if (c.fileUnchanged) {
            // Compared before the reads below, because pending() loads the journal and may rewrite
            // the file.
            EXPECT_EQ(contentOf(journalPath()), *c.seed);
        }
        // Asked before pending() on purpose. For the journal that was not loaded yet, the file
        // still names record 1; loading it finishes the crashed record 2, which would then be the
        // latest.
        const auto latest = test::runTask(journal.latestForReport());
        EXPECT_EQ(latest ? std::optional((*latest)["id"].get<std::string>()) : std::nullopt, c.latest);
        const auto pending = test::runTask(journal.pending());
        EXPECT_EQ(idsOf(pending), c.pending);
        // Read from disk, because it is the seeded id in some cases and a newly made one in
        // others.
        const Json installation = onDisk()["installation_id"];
        for (const auto& record : pending) {
            EXPECT_FALSE(record.contains("_running"));
            EXPECT_EQ(record["installation_id"], installation);
        }
        // None of these documents may be taken for an unreadable one.
        EXPECT_FALSE(QFile::exists(corruptPath()));
    }
    // The crashed record was finished as interrupted, with its data kept.
    seed(spaced);
    MeasurementJournal journal(folder);
    const auto pending = test::runTask(journal.pending());
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[1]["status"], "interrupted");
    EXPECT_EQ(pending[1]["download_mbps"], 50.5);
    // The running mark must be gone from the file too, or each later start would treat the record
    // as crashed again.
    EXPECT_EQ(onDisk()["records"][idOf(2)].contains("_running"), false);
}

TEST_F(MeasurementJournalTest, FirstUseWritesAFreshPrivateJournal) {
    MeasurementJournal journal(folder);
    // Merely asking for pending records creates the file, so that the identity exists from the
    // first use on.
    EXPECT_TRUE(test::runTask(journal.pending()).empty());
    const QByteArray written = contentOf(journalPath());
    // The pattern covers the whole file: an identity, no records and, before anything is finished,
    // no entry for the latest.
    const QRegularExpression shape(
        QRegularExpression::anchoredPattern(QStringLiteral(R"(\{"installation_id":"[0-9a-f]{32}","records":\{\}\})")));
    EXPECT_TRUE(shape.match(QString::fromUtf8(written)).hasMatch()) << written.toStdString();
    // Only the owner may read the journal or enter its folder.
    EXPECT_EQ(modeOf(journalPath()), 0600);
    EXPECT_EQ(modeOf(folder), 0700);

    // The identity stays across journal objects and goes onto every record.
    const Json id = onDisk()["installation_id"];
    // A second object has nothing in memory, so an equal id can only come from the file.
    MeasurementJournal again(folder);
    test::runTask(again.begin(measurement(1)));
    const Json running = onDisk()["records"][idOf(1)];
    EXPECT_EQ(running["installation_id"], id);
    EXPECT_EQ(running["_running"], true);
    EXPECT_FALSE(onDisk().contains("last_measurement"));

    // Record 2 begins before record 1 is finished. If finish removed and appended the record, 1
    // would now come after 2.
    Json done = measurement(1);
    done["status"] = "partial";
    test::runTask(again.begin(measurement(2)));
    test::runTask(again.finish(done));
    const Json after = onDisk();
    EXPECT_EQ(after["records"].begin().key(), idOf(1)) << "a finished record keeps its place";
    EXPECT_EQ(after["records"][idOf(1)]["status"], "partial");
    EXPECT_FALSE(after["records"][idOf(1)].contains("_running"));
    EXPECT_EQ(after["last_measurement"]["id"], idOf(1));
    // The report form leaves the installation id out, though the stored record has it.
    EXPECT_FALSE(after["last_measurement"].contains("installation_id"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : after.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"installation_id", "records", "last_measurement"}));
}

// A journal that cannot be used must not block new measurements. It is moved aside byte for byte,
// the reason is logged, and the running begin goes on with an empty journal.
TEST_F(MeasurementJournalTest, UnreadableJournalIsSetAsideAndTheNextBeginSucceeds) {
    Json shortId = document({measurement(1)});
    // Without its first digit the id has 31, one too few.
    shortId["installation_id"] = kInstallation.substr(1);
    Json upperId = document({measurement(1)});
    upperId["installation_id"] = "FEDCBA9876543210FEDCBA9876543210";
    Json noId = document({measurement(1)});
    noId.erase("installation_id");
    Json recordsList = document({});
    recordsList["records"] = Json::array();
    Json recordText = document({});
    recordText["records"]["x"] = "record";
    // Each row damages one thing and names the reason that must be logged. A repeated key counts
    // as no JSON at all. The plain list has no installation id either, but is refused for its
    // records.
    const struct {
        const char* name;
        QByteArray bytes;
        QString reason;
    } cases[] = {
        {"one byte over 4 MiB", documentOfSize(MeasurementJournal::kMaxFileBytes + 1),
         QStringLiteral("Measurement journal too large")},
        {"not JSON", "{\"installation_id\":", QStringLiteral("Measurement journal is not JSON")},
        {"a repeated key", R"({"records":{},"records":{}})", QStringLiteral("Measurement journal is not JSON")},
        {"a list", "[]", QStringLiteral("Measurement journal has no records")},
        {"records as a list", bytesOf(recordsList), QStringLiteral("Measurement journal has no records")},
        {"a record that is a text", bytesOf(recordText), QStringLiteral("Measurement journal has no records")},
        {"installation id of 31 digits", bytesOf(shortId), QStringLiteral("Invalid installation")},
        {"installation id in capitals", bytesOf(upperId), QStringLiteral("Invalid installation")},
        {"no installation id", bytesOf(noId), QStringLiteral("Invalid installation")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous row set aside, so the comparison below sees this row's bytes
        // or nothing.
        QFile::remove(corruptPath());
        seed(c.bytes);
        test::LogCapture log;
        MeasurementJournal journal(folder);
        EXPECT_EQ(failureOf(journal.begin(measurement(9))), QString());
        EXPECT_EQ(contentOf(corruptPath()), c.bytes);
        EXPECT_TRUE(log.contains(c.reason)) << log.lines().join(QLatin1Char('\n')).toStdString();
        const Json fresh = onDisk();
        // The identity is new even where the old one was well formed, as in the row with records
        // as a list.
        EXPECT_NE(fresh["installation_id"], kInstallation);
        // Just the record begun now; nothing is carried over from the file set aside.
        EXPECT_EQ(fresh["records"].size(), 1u);
        EXPECT_EQ(fresh["records"][idOf(9)]["installation_id"], fresh["installation_id"]);
    }
}

TEST_F(MeasurementJournalTest, ReportReadOfAnUnloadedJournal) {
    // The report never checks the installation id, and refuses what every reader refuses.
    Json shortId = document({measurement(1)});
    // Loading the journal for use would refuse this id, as the test above shows for one of 31
    // digits. The read for a report lets it pass.
    shortId["installation_id"] = "1";
    seed(bytesOf(shortId));
    MeasurementJournal lenient(folder);
    const auto latest = test::runTask(lenient.latestForReport());
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ((*latest)["id"], idOf(1));

    seed(documentOfSize(MeasurementJournal::kMaxFileBytes + 1));
    MeasurementJournal large(folder);
    // The wrapper drops the report's value, because failureOf takes a task without a result. Here
    // the error reaches the caller and the file is not set aside.
    EXPECT_EQ(failureOf([](MeasurementJournal& j) -> QCoro::Task<void> { co_await j.latestForReport(); }(large)),
              QStringLiteral("Measurement journal too large"));
    EXPECT_FALSE(QFile::exists(corruptPath())) << "a read for a report changes nothing";

    QFile::remove(journalPath());
    MeasurementJournal missing(folder);
    EXPECT_FALSE(test::runTask(missing.latestForReport()).has_value());
    // Unlike pending(), a report on a missing journal does not create one.
    EXPECT_FALSE(QFile::exists(journalPath()));
}

TEST_F(MeasurementJournalTest, FailedRewritesKeepTheFileAndUndoWhatTheyMust) {
    MeasurementJournal journal(folder);
    test::runTask(journal.finish(measurement(1)));
    test::runTask(journal.finish(measurement(2)));
    const QByteArray before = contentOf(journalPath());
    // The hook runs when the new content is ready and the old file still in place. Throwing there
    // stands for a write that breaks off at the last moment.
    const auto crash = [](const QString&) { throw FileSystemException(QStringLiteral("disk gone"), {}, 5); };

    AtomicFile::setBeforeRenameHookForTests(crash);
    // The three failed calls leave different traces in memory. Record 3 stays as running and
    // record 4 as finished, while the acknowledged record 1 is put back so that it can be sent
    // again.
    EXPECT_EQ(failureOf(journal.begin(measurement(3, "2026-03-09T00:00:00.000Z"))), QStringLiteral("disk gone"));
    EXPECT_EQ(failureOf(journal.finish(measurement(4, "2026-03-09T00:00:00.000Z"))), QStringLiteral("disk gone"));
    EXPECT_EQ(failureOf(journal.acknowledge(QString::fromStdString(idOf(1)))), QStringLiteral("disk gone"));
    EXPECT_EQ(contentOf(journalPath()), before) << "a crash before the rename leaves the old file whole";
    // The half-way file must be cleaned up even though the rename never happened.
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/measurements.pending")));
    AtomicFile::setBeforeRenameHookForTests({});

    // The failed finish took its report form back; the acknowledged record came back last.
    EXPECT_EQ((*test::runTask(journal.latestForReport()))["id"], idOf(2));
    EXPECT_EQ(idsOf(test::runTask(journal.pending())), (std::vector{idOf(2), idOf(4), idOf(1)}));
    // The first write that succeeds stores everything held in memory: records 2, 3 and 4 remain of
    // the four once 1 is gone.
    test::runTask(journal.acknowledge(QString::fromStdString(idOf(1))));
    EXPECT_EQ(onDisk()["records"].size(), 3u) << "the running record 3 and the finished 2 and 4 stay";
}

TEST_F(MeasurementJournalTest, FileSystemErrorsPassOn) {
    // A file where the journal's folder belongs: nothing can be created below it.
    QFile blocker(dir.path() + QStringLiteral("/quil-private"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    MeasurementJournal journal(folder);
    try {
        test::runTask(journal.begin(measurement(1)));
        ADD_FAILURE() << "begin succeeded";
    } catch (const FileSystemException& error) {
        // The system's own error number must come through. A folder that cannot be created is not
        // a damaged journal, so begin fails here instead of starting afresh.
        EXPECT_EQ(error.osErrorNumber(), ENOTDIR);
    }
    EXPECT_FALSE(QFile::exists(corruptPath()));
}

TEST_F(MeasurementJournalTest, WithoutAFolderEverythingStaysInMemory) {
    // Made without a folder, the journal follows the same steps but has no file to read or write.
    MeasurementJournal journal;
    EXPECT_TRUE(journal.filePath().isEmpty());
    test::runTask(journal.begin(measurement(1)));
    test::runTask(journal.finish(measurement(1)));
    const auto pending = test::runTask(journal.pending());
    ASSERT_EQ(pending.size(), 1u);
    // An identity is made here as well, and records carry it just as they do with a file.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$"))
                    .match(QString::fromStdString(pending[0]["installation_id"].get<std::string>()))
                    .hasMatch());
    test::runTask(journal.acknowledge(QString::fromStdString(idOf(1))));
    EXPECT_TRUE(test::runTask(journal.pending()).empty());
    // The report form outlives the acknowledgement in memory too.
    EXPECT_EQ((*test::runTask(journal.latestForReport()))["id"], idOf(1));
    EXPECT_FALSE(QFile::exists(dir.path() + QStringLiteral("/quil-private")));
}

}  // namespace
}  // namespace quil
