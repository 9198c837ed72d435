/*
 * Tests the two on-disk caches, one for the service's own subscription and one for external lists,
 * against real files in a temporary directory. A save goes to a pending file which is then renamed
 * over the cache, so a crash must leave either the old content or the new. A load returns nothing
 * when there is no cache and throws when the file is too large, too deep or malformed. The main
 * store is called through tasks, which the load and save helpers run to their end, while the
 * external store is called directly.
 */
#include "app/quil/data/file_subscription_store.h"

#include "app/core/error/app_error.h"
#include "app/core/files/atomic_file.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/domain/subscription_exception.h"
#include "tests/support/async_test_util.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace quil {
namespace {

const QString kUrl = QStringLiteral("https://api.quilvpn.example/abcdefghijklmnopqrstuvwxyz012345/");

// The name after the # comes back as the mode's name, which is how the tests tell one saved
// snapshot from another.
QString link(const QString& name) {
    return QStringLiteral("vless://123e4567-e89b-12d3-a456-426614174000@h.example.net:443?type=ws&security=tls#") + name;
}

// Writes in place, without the store's pending file and rename, to plant content the store would
// not write itself. A failed ASSERT leaves only this helper, not the test that called it.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The mask removes the file type and keeps the permission bits. The struct starts zeroed, so a
// path that does not exist gives 0, which matches none of the expected modes.
mode_t modeOf(const QString& path) {
    struct stat st {};
    ::stat(path.toUtf8().constData(), &st);
    return st.st_mode & 07777;
}

// The store as the controller reaches it: through its tasks.
std::optional<StoredSubscription> load(SubscriptionStore& store) {
    return test::runTask(store.load());
}
// std::nullopt for selectedId means that no server is selected, and it is stored as such.
void save(SubscriptionStore& store, const SubscriptionSnapshot& snapshot, std::optional<QString> selectedId) {
    test::runTask(store.save(snapshot, std::move(selectedId)));
}

class FileSubscriptionStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ServiceOrigin::setCurrent({}); }
    // Each test gets a new fixture and so an empty directory, which is deleted along with it.
    QTemporaryDir base;
};

TEST_F(FileSubscriptionStoreTest, SavesPrivatelyAndLoadsBack) {
    FileSubscriptionStore store(base.path());
    // Before the first save a load gives no value and does not throw.
    EXPECT_FALSE(load(store));
    save(store, parseSubscription(kUrl, link(QStringLiteral("A"))), QStringLiteral("sel"));
    // The cache holds the access links, so the folder and the file are open to their owner only.
    EXPECT_EQ(modeOf(store.folder()), 0700u);
    EXPECT_EQ(modeOf(store.folder() + QStringLiteral("/subscription.json")), 0600u);
    const auto loaded = load(store);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->selectedId, QStringLiteral("sel"));
    EXPECT_EQ(loaded->snapshot.modes.front().name(), QStringLiteral("A"));

    // A second save replaces everything. The earlier selection "sel" must not survive when the new
    // one is empty.
    save(store, parseSubscription(kUrl, link(QStringLiteral("B"))), std::nullopt);
    const auto unselected = load(store);
    ASSERT_TRUE(unselected);
    EXPECT_FALSE(unselected->selectedId) << "no selection is kept as none";
    EXPECT_EQ(unselected->snapshot.modes.front().name(), QStringLiteral("B"));
}

TEST_F(FileSubscriptionStoreTest, CrashBeforeRenameKeepsTheOldCache) {
    FileSubscriptionStore store(base.path());
    save(store, parseSubscription(kUrl, link(QStringLiteral("Old"))), QStringLiteral("a"));
    // The hook runs once the pending file is there and before it takes the cache's name. Throwing
    // at that point stands in for a crash at the last moment when the old cache is still in place.
    AtomicFile::setBeforeRenameHookForTests([](const QString& pending) {
        EXPECT_TRUE(pending.endsWith(QStringLiteral("/subscription.pending")));
        throw StateError(QStringLiteral("crash"));
    });
    EXPECT_THROW(save(store, parseSubscription(kUrl, link(QStringLiteral("New"))), QStringLiteral("b")), StateError);
    // The hook is static and would make every later save in the process throw. EXPECT_THROW does
    // not end the test on failure, so this line is reached even then.
    AtomicFile::setBeforeRenameHookForTests({});
    EXPECT_EQ(load(store)->snapshot.modes.front().name(), QStringLiteral("Old"));
}

TEST_F(FileSubscriptionStoreTest, SizeCapAndMalformedFiles) {
    FileSubscriptionStore store(base.path());
    save(store, parseSubscription(kUrl, link(QStringLiteral("A"))), QStringLiteral("a"));
    const QString path = store.folder() + QStringLiteral("/subscription.json");
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QByteArray bytes = file.readAll();
    file.close();
    bytes.chop(1);  // drop the closing brace, pad with blanks to exactly the cap, close again
    // With a file of 200 bytes, 199 remain after the chop, cap - 200 blanks are added and the
    // brace makes it exactly the cap. Blanks before a closing brace are valid JSON, so only the
    // size is being tested.
    bytes += QByteArray(kMaxSubscriptionCacheBytes - bytes.size() - 1, ' ') + "}";
    writeFile(path, bytes);
    EXPECT_TRUE(load(store)) << "a file of exactly the cap is read";
    // One more blank keeps the JSON valid but exceeds the cap by a byte.
    writeFile(path, bytes + " ");
    try {
        load(store);
        FAIL();
    } catch (const FormatException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid cache"));
    }
    // The snapshot is stored as a string of JSON inside the outer object. A number in its place is
    // an error of the cache file, hence FormatException. The string "{}" below passes that stage
    // and fails only when decoded as a snapshot, hence SubscriptionException.
    writeFile(path, R"({"snapshot": 5})");
    EXPECT_THROW(load(store), FormatException);
    writeFile(path, R"({"snapshot": "{}"})");
    EXPECT_THROW(load(store), SubscriptionException);
}

// Gives an empty array when the file cannot be opened, which the check for a leading brace in the
// caller then reports.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Takes any callable because the two stores are loaded in different ways. The returned message
// shows which store refused, as each has its own wording.
QString loadError(auto&& load) {
    try {
        load();
    } catch (const FormatException& e) {
        return e.message();
    }
    return QStringLiteral("<loaded>");
}

// Cache objects are read whole or not at all: no nesting past the cap, no key given twice.
TEST_F(FileSubscriptionStoreTest, DeepOrRepeatingCacheObjectsAreRefused) {
    FileSubscriptionStore store(base.path());
    save(store, parseSubscription(kUrl, link(QStringLiteral("A"))), QStringLiteral("a"));
    const QString path = store.folder() + QStringLiteral("/subscription.json");
    const QByteArray saved = readFile(path);
    ASSERT_TRUE(saved.startsWith('{'));
    // Inserts a member directly after the opening brace of a copy, so the rest stays a valid cache
    // and saved can be used again.
    const auto withMember = [&saved](const QByteArray& member) { return QByteArray(saved).insert(1, member + ','); };

    writeFile(path, withMember(R"("x":[[[]]])"));
    EXPECT_EQ(load(store)->selectedId, QStringLiteral("a")) << "four levels in all are within the cap";

    // No longer than the cap, so the size check lets it through and the nesting limit has to stop
    // it.
    const QByteArray deepFile = QByteArray(kMaxSubscriptionCacheBytes / 2, '[') + QByteArray(kMaxSubscriptionCacheBytes / 2, ']');
    // The first entry is five levels deep, the object plus four lists. The second puts a
    // selectedId before the saved one, making that key a repeat. The last must fail on its
    // repeated key and not on the unusable snapshot text.
    for (const QByteArray& bytes : {withMember(R"("x":[[[[]]]])"), withMember(R"("selectedId":"b")"), deepFile,
                                    QByteArray(R"({"snapshot":"x","snapshot":"y"})")}) {
        writeFile(path, bytes);
        EXPECT_EQ(loadError([&store] { load(store); }), QStringLiteral("Invalid cache"))
            << bytes.left(40).toStdString();
    }

    FileExternalSubscriptionStore external(base.path());
    external.save(parseExternalSubscription(QStringLiteral("https://sub.provider.example/list"),
                                            QStringLiteral("trojan://pw@t.example.net:443#T")),
                  std::nullopt);
    writeFile(external.folder() + QStringLiteral("/external-subscription.json"), deepFile);
    EXPECT_EQ(loadError([&external] { external.load(); }), QStringLiteral("Invalid external cache"));
}

// A crash can leave a pending file of any content and mode behind; the next load reads the
// cache as it was and the next save writes over the leftover.
TEST_F(FileSubscriptionStoreTest, PendingFileLeftByACrashIsMetByTheNextLoadAndSave) {
    FileSubscriptionStore store(base.path());
    const QString pending = store.folder() + QStringLiteral("/subscription.pending");
    // Nothing has been saved yet, so the store's folder does not exist and has to be made before a
    // file can be planted in it.
    ASSERT_TRUE(QDir().mkpath(store.folder()));
    writeFile(pending, R"({"snapshot": "half a wri)");
    ::chmod(pending.toUtf8().constData(), 0644);
    EXPECT_FALSE(load(store)) << "a pending file alone is no cache";

    save(store, parseSubscription(kUrl, link(QStringLiteral("Old"))), QStringLiteral("a"));
    EXPECT_FALSE(QFile::exists(pending));
    // This time a valid cache exists next to the leftover, and the load must not be misled by it.
    writeFile(pending, "garbage");
    ::chmod(pending.toUtf8().constData(), 0644);
    EXPECT_EQ(load(store)->snapshot.modes.front().name(), QStringLiteral("Old"));

    save(store, parseSubscription(kUrl, link(QStringLiteral("New"))), QStringLiteral("b"));
    EXPECT_FALSE(QFile::exists(pending));
    // The leftover was readable by everyone (0644). Had the save merely reused it, the rename
    // would have carried that mode over to the cache.
    EXPECT_EQ(modeOf(store.folder() + QStringLiteral("/subscription.json")), 0600u);
    const auto loaded = load(store);
    EXPECT_EQ(loaded->snapshot.modes.front().name(), QStringLiteral("New"));
    EXPECT_EQ(loaded->selectedId, QStringLiteral("b"));
}

TEST_F(FileSubscriptionStoreTest, ExternalStoreWithoutSelectionAndClear) {
    FileExternalSubscriptionStore store(base.path());
    // Clearing when nothing has been saved must be harmless; an exception here would fail the
    // test.
    store.clear();
    const auto snapshot = parseExternalSubscription(QStringLiteral("https://sub.provider.example/list"),
                                                    QStringLiteral("trojan://pw@t.example.net:443#T"));
    store.save(snapshot, std::nullopt);
    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->selectedId);
    EXPECT_EQ(loaded->snapshot.modes.size(), 1u);
    store.clear();
    EXPECT_FALSE(store.load());
}

}  // namespace
}  // namespace quil
