#include "app/quil/data/file_subscription_store.h"

#include "app/core/error/app_error.h"
#include "app/core/files/atomic_file.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/domain/subscription_exception.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace quil {
namespace {

const QString kUrl = QStringLiteral("https://api.quilvpn.example/abcdefghijklmnopqrstuvwxyz012345/");

QString link(const QString& name) {
    return QStringLiteral("vless://123e4567-e89b-12d3-a456-426614174000@h.example.net:443?type=ws&security=tls#") + name;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    ::stat(path.toUtf8().constData(), &st);
    return st.st_mode & 07777;
}

class FileSubscriptionStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ServiceOrigin::setCurrent({}); }
    QTemporaryDir base;
};

TEST_F(FileSubscriptionStoreTest, SavesPrivatelyAndLoadsBack) {
    FileSubscriptionStore store(base.path());
    EXPECT_FALSE(store.load());
    store.save(parseSubscription(kUrl, link(QStringLiteral("A"))), QStringLiteral("sel"));
    EXPECT_EQ(modeOf(store.folder()), 0700u);
    EXPECT_EQ(modeOf(store.folder() + QStringLiteral("/subscription.json")), 0600u);
    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->selectedId, QStringLiteral("sel"));
    EXPECT_EQ(loaded->snapshot.modes.front().name(), QStringLiteral("A"));
}

TEST_F(FileSubscriptionStoreTest, CrashBeforeRenameKeepsTheOldCache) {
    FileSubscriptionStore store(base.path());
    store.save(parseSubscription(kUrl, link(QStringLiteral("Old"))), QStringLiteral("a"));
    AtomicFile::setBeforeRenameHookForTests([](const QString& pending) {
        EXPECT_TRUE(pending.endsWith(QStringLiteral("/subscription.pending")));
        throw StateError(QStringLiteral("crash"));
    });
    EXPECT_THROW(store.save(parseSubscription(kUrl, link(QStringLiteral("New"))), QStringLiteral("b")), StateError);
    AtomicFile::setBeforeRenameHookForTests({});
    EXPECT_EQ(store.load()->snapshot.modes.front().name(), QStringLiteral("Old"));
}

TEST_F(FileSubscriptionStoreTest, SizeCapAndMalformedFiles) {
    FileSubscriptionStore store(base.path());
    store.save(parseSubscription(kUrl, link(QStringLiteral("A"))), QStringLiteral("a"));
    const QString path = store.folder() + QStringLiteral("/subscription.json");
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QByteArray bytes = file.readAll();
    file.close();
    bytes.chop(1);  // drop the closing brace, pad with blanks to exactly the cap, close again
    bytes += QByteArray(kMaxSubscriptionCacheBytes - bytes.size() - 1, ' ') + "}";
    writeFile(path, bytes);
    EXPECT_TRUE(store.load()) << "a file of exactly the cap is read";
    writeFile(path, bytes + " ");
    try {
        store.load();
        FAIL();
    } catch (const FormatException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid cache"));
    }
    writeFile(path, R"({"snapshot": 5})");
    EXPECT_THROW(store.load(), FormatException);
    writeFile(path, R"({"snapshot": "{}"})");
    EXPECT_THROW(store.load(), SubscriptionException);
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
    store.save(parseSubscription(kUrl, link(QStringLiteral("A"))), QStringLiteral("a"));
    const QString path = store.folder() + QStringLiteral("/subscription.json");
    const QByteArray saved = readFile(path);
    ASSERT_TRUE(saved.startsWith('{'));
    const auto withMember = [&saved](const QByteArray& member) { return QByteArray(saved).insert(1, member + ','); };

    writeFile(path, withMember(R"("x":[[[]]])"));
    EXPECT_EQ(store.load()->selectedId, QStringLiteral("a")) << "four levels in all are within the cap";

    const QByteArray deepFile = QByteArray(kMaxSubscriptionCacheBytes / 2, '[') + QByteArray(kMaxSubscriptionCacheBytes / 2, ']');
    for (const QByteArray& bytes : {withMember(R"("x":[[[[]]]])"), withMember(R"("selectedId":"b")"), deepFile,
                                    QByteArray(R"({"snapshot":"x","snapshot":"y"})")}) {
        writeFile(path, bytes);
        EXPECT_EQ(loadError([&store] { store.load(); }), QStringLiteral("Invalid cache")) << bytes.left(40).toStdString();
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
    ASSERT_TRUE(QDir().mkpath(store.folder()));
    writeFile(pending, R"({"snapshot": "half a wri)");
    ::chmod(pending.toUtf8().constData(), 0644);
    EXPECT_FALSE(store.load()) << "a pending file alone is no cache";

    store.save(parseSubscription(kUrl, link(QStringLiteral("Old"))), QStringLiteral("a"));
    EXPECT_FALSE(QFile::exists(pending));
    writeFile(pending, "garbage");
    ::chmod(pending.toUtf8().constData(), 0644);
    EXPECT_EQ(store.load()->snapshot.modes.front().name(), QStringLiteral("Old"));

    store.save(parseSubscription(kUrl, link(QStringLiteral("New"))), QStringLiteral("b"));
    EXPECT_FALSE(QFile::exists(pending));
    EXPECT_EQ(modeOf(store.folder() + QStringLiteral("/subscription.json")), 0600u);
    const auto loaded = store.load();
    EXPECT_EQ(loaded->snapshot.modes.front().name(), QStringLiteral("New"));
    EXPECT_EQ(loaded->selectedId, QStringLiteral("b"));
}

TEST_F(FileSubscriptionStoreTest, ExternalStoreWithoutSelectionAndClear) {
    FileExternalSubscriptionStore store(base.path());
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
