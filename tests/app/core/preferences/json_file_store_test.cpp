/*
 * Checks a preferences store that keeps typed values in a JSON file, grouped by kind. Tests write
 * through set and remove, then load a second store from the same path or read the raw bytes, so
 * they see what reached the disk and not just what is in memory. Loading and writing report
 * failure in their results, and a failure must leave the file as it was.
 */
#include "app/core/preferences/json_file_store.h"

#include "app/core/files/atomic_file.h"
#include "tests/support/async_test_util.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <sys/stat.h>

namespace quil {
namespace {

class JsonFileStoreTest : public ::testing::Test {
protected:
    // The hook is set through a static function and would outlast the fixture. Clearing it here
    // covers a test that stops early at a failed ASSERT.
    void TearDown() override { AtomicFile::setBeforeRenameHookForTests({}); }

    // The prefs directory does not exist at first, so the store has to create it on its first
    // write.
    QString path() const { return m_dir.filePath(QStringLiteral("prefs/preferences.json")); }

    // ASSERT macros cannot be used in a function that returns a value, so a failed load is
    // recorded with ADD_FAILURE and gives null.
    std::shared_ptr<JsonFileStore> load() const {
        auto store = JsonFileStore::load(path());
        if (!store) {
            ADD_FAILURE() << qPrintable(store.error()->toString());
            return nullptr;
        }
        return *store;
    }

    void writeRaw(const QByteArray& bytes) const {
        // No store has written yet when this runs, so the directory has to be made here.
        QDir().mkpath(QFileInfo(path()).path());
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QByteArray readRaw() const {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The fixture is built anew for every test, so each one gets an empty directory, removed again
    // at the end.
    QTemporaryDir m_dir;
};

TEST_F(JsonFileStoreTest, EveryKindSurvivesAReloadAsItsOwnKind) {
    // Picks values that lose something if kinds are mixed up. 9007199254740993 is 2^53 + 1, which
    // a double cannot hold and would round to ...992; 1060 appears both as an integer and as a
    // double; the list has an empty item and one with a semicolon inside.
    const QMap<QString, PreferenceValue> written{
        {QStringLiteral("text"), QStringLiteral("système ✓")},
        {QStringLiteral("empty"), QString()},
        {QStringLiteral("flag"), false},
        {QStringLiteral("whole"), qint64(1060)},
        {QStringLiteral("big"), qint64(9007199254740993)},
        {QStringLiteral("negative"), qint64(-5)},
        {QStringLiteral("wholeDouble"), 1060.0},
        {QStringLiteral("fraction"), 0.1},
        {QStringLiteral("list"), QStringList{QStringLiteral("a"), QString(), QStringLiteral("c;d")}},
        {QStringLiteral("noItems"), QStringList{}},
    };
    auto store = load();
    for (auto it = written.constBegin(); it != written.constEnd(); ++it) {
        ASSERT_TRUE(test::runTask(store->set(it.key(), it.value())));
    }

    auto reloaded = load();
    EXPECT_EQ(reloaded->keys(), written.keys());
    for (auto it = written.constBegin(); it != written.constEnd(); ++it) {
        EXPECT_EQ(reloaded->get(it.key()), it.value()) << qPrintable(it.key());
    }
    // The kinds are told apart in the file itself, not guessed from how a number looks.
    EXPECT_TRUE(std::holds_alternative<double>(*reloaded->get(QStringLiteral("wholeDouble"))));
    EXPECT_TRUE(std::holds_alternative<qint64>(*reloaded->get(QStringLiteral("whole"))));
}

TEST_F(JsonFileStoreTest, FileIsPrivateAndRewrittenWithoutTheRemovedKey) {
    auto store = load();
    ASSERT_TRUE(test::runTask(store->set(QStringLiteral("a"), true)));
    ASSERT_TRUE(test::runTask(store->set(QStringLiteral("b"), qint64(2))));
    ASSERT_TRUE(test::runTask(store->remove(QStringLiteral("a"))));
    // Removing a key that is not there counts as success.
    ASSERT_TRUE(test::runTask(store->remove(QStringLiteral("never-there"))));

    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &info), 0);
    // The mask keeps just the permission bits: reading and writing for the owner, nothing for
    // others. The directory also needs the owner's execute bit to be entered, hence 0700.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(path()).path()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto reloaded = load();
    EXPECT_EQ(reloaded->keys(), QStringList{QStringLiteral("b")});
    EXPECT_FALSE(QFile::exists(path() + QStringLiteral(".pending")));
}

TEST_F(JsonFileStoreTest, FailedWriteChangesNeitherMemoryNorFile) {
    auto store = load();
    ASSERT_TRUE(test::runTask(store->set(QStringLiteral("kept"), QStringLiteral("old"))));
    const QByteArray before = readRaw();

    // The hook throws after the pending file is prepared and before it replaces the real one, so
    // the old file is still in place.
    AtomicFile::setBeforeRenameHookForTests([](const QString& pending) {
        throw FileSystemException(QStringLiteral("disk full"), pending, 28);
    });
    auto changed = test::runTask(store->set(QStringLiteral("kept"), QStringLiteral("new")));
    auto added = test::runTask(store->set(QStringLiteral("added"), true));
    auto removed = test::runTask(store->remove(QStringLiteral("kept")));
    // Removed before the checks, once all three writes have had their chance to fail.
    AtomicFile::setBeforeRenameHookForTests({});

    for (const auto* result : {&changed, &added, &removed}) {
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error()->kindName(), "FileSystemException");
    }
    // Memory must follow the file: had the store updated its map before the write succeeded, "new"
    // would be seen here.
    EXPECT_EQ(store->get(QStringLiteral("kept")), PreferenceValue(QStringLiteral("old")));
    EXPECT_FALSE(store->contains(QStringLiteral("added")));
    EXPECT_EQ(readRaw(), before);
}

TEST_F(JsonFileStoreTest, NonFiniteNumbersAreRefused) {
    auto store = load();
    // JSON has no way to write these numbers. The store refuses them before writing, so not even
    // an empty file appears.
    for (double value : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        auto result = test::runTask(store->set(QStringLiteral("x"), value));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error()->kindName(), "ArgumentError");
    }
    EXPECT_FALSE(store->contains(QStringLiteral("x")));
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(JsonFileStoreTest, MissingFileIsAnEmptyStore) {
    auto store = load();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->keys().isEmpty());
    EXPECT_FALSE(QFile::exists(path())) << "loading alone writes nothing";
}

TEST_F(JsonFileStoreTest, MalformedFileFailsToLoadAndIsLeftAlone) {
    // Each file breaks one rule. Among them, 18446744073709551615 is 2^64 - 1 and does not fit a
    // qint64, the key "a" stands in two groups at once, and "colour" is not a known group.
    const QList<QByteArray> files{
        "not json",
        "[1, 2]",
        R"({"int": {"a": 1.5}})",
        R"({"int": {"a": 18446744073709551615}})",
        R"({"bool": {"a": "true"}})",
        R"({"string": {"a": "x"}, "bool": {"a": true}})",
        R"({"stringList": {"a": ["x", 1]}})",
        R"({"colour": {"a": "red"}})",
        R"({"string": ["a"]})",
    };
    for (const auto& bytes : files) {
        writeRaw(bytes);
        auto store = JsonFileStore::load(path());
        ASSERT_FALSE(store) << bytes.constData();
        EXPECT_EQ(store.error()->kindName(), "FormatException") << bytes.constData();
        // The bytes must be unchanged, so that a file the store cannot read is not lost by trying
        // to load it.
        EXPECT_EQ(readRaw(), bytes);
    }
}

TEST_F(JsonFileStoreTest, DoubleGroupAcceptsWholeNumbers) {
    // The group decides the kind: 760 without a fraction is still a double here. The reverse does
    // not hold, as 1.5 in the int group is refused.
    writeRaw(R"({"double": {"w": 760}, "int": {"i": 3}})");
    auto store = load();
    EXPECT_EQ(store->get(QStringLiteral("w")), PreferenceValue(760.0));
    EXPECT_EQ(store->get(QStringLiteral("i")), PreferenceValue(qint64(3)));
}

}  // namespace
}  // namespace quil
