/*
 * Checks a subscription cache that belongs to whichever user the access object holds at the
 * moment. The fixture scripts an activation reply, activates a PersonalAccess against it and gives
 * that same object to the store, so a later revocation or second activation changes what the store
 * may read and write. The tests compare the store's answers with the files on disk: refused
 * without a session, readable by the owner alone, and kept apart between users.
 */
#include "app/quil/data/personal_subscription_store.h"

#include "app/core/error/app_error.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/domain/subscription_exception.h"
#include "tests/support/access_api_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace quil {
namespace {

using test::AccessApiFixture;
using test::kAccessUser;
using test::kOtherAccessUser;

const QString kNotConfirmed = QStringLiteral("Доступ не подтверждён.");

// The text after # becomes the mode's name, so "A" comes back from modes.at(0).name() and tells
// one saved snapshot from another. The URL is a parameter because the store also judges where a
// snapshot came from.
SubscriptionSnapshot snapshotOf(const QString& url, const QString& name) {
    return parseSubscription(
        url, QStringLiteral("vless://123e4567-e89b-12d3-a456-426614174000@h.example.net:443?type=ws&security=tls#") +
                 name);
}

// A missing file and an empty one both give an empty array, so a caller has to check for content
// before comparing two reads.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The sentence a save ended with, or "saved".
QString saveOutcome(PersonalSubscriptionStore& store, const SubscriptionSnapshot& snapshot) {
    try {
        // Only a SubscriptionException becomes text; another exception leaves the helper and fails
        // the test.
        test::runTask(store.save(snapshot, QStringLiteral("sel")));
    } catch (const SubscriptionException& error) {
        return error.message();
    }
    return QStringLiteral("saved");
}

class PersonalSubscriptionStoreTest : public ::testing::Test {
protected:
    // The reply is scripted before activate() runs, because activation asks the origin for it. The
    // invitation character selects the link, so a second user can come in by a different one.
    std::shared_ptr<PersonalAccess> activatedAs(const std::string& user, char invitation = '1') {
        api.origin.script(AccessApiFixture::path("activate"), test::sessionReply(user, true));
        auto access = api.makeAccess();
        EXPECT_TRUE(test::waitReady(access->activate(test::invitationLinkOf(invitation), QStringLiteral("Анна"))));
        return access;
    }
    PersonalSubscriptionStore storeOf(std::shared_ptr<PersonalAccess> access) {
        return PersonalSubscriptionStore(api.baseDirectory(), std::move(access));
    }
    QString cacheFileOf(const std::string& user) const {
        return api.baseDirectory() + QStringLiteral("/quil-personal/") + QString::fromStdString(user) +
               QStringLiteral("/quil-private/subscription.json");
    }

    AccessApiFixture api;
};

TEST_F(PersonalSubscriptionStoreTest, WithoutAHeldSessionNothingIsReadOrWritten) {
    auto store = storeOf(api.makeAccess());
    EXPECT_EQ(test::runTask(store.load()), std::nullopt);
    EXPECT_EQ(saveOutcome(store, snapshotOf(accessApiProfileUrl(), QStringLiteral("A"))), kNotConfirmed);
    // Neither the load nor the refused save may leave so much as an empty base folder behind.
    EXPECT_FALSE(QDir(api.baseDirectory()).exists());
}

TEST_F(PersonalSubscriptionStoreTest, TheHeldUsersCacheLivesInTheirOwnFolder) {
    auto store = storeOf(activatedAs(kAccessUser));
    EXPECT_EQ(test::runTask(store.load()), std::nullopt);
    EXPECT_EQ(saveOutcome(store, snapshotOf(accessApiProfileUrl(), QStringLiteral("A"))), QStringLiteral("saved"));
    struct stat info {};
    ASSERT_EQ(::stat(cacheFileOf(kAccessUser).toUtf8().constData(), &info), 0);
    // The mask 07777 drops the file type bits but keeps the set-id and sticky bits, so the check
    // means read and write for the owner and nothing more.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const auto loaded = test::runTask(store.load());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->selectedId, QStringLiteral("sel"));
    EXPECT_EQ(loaded->snapshot.modes.at(0).name(), QStringLiteral("A"));

    EXPECT_EQ(saveOutcome(store, snapshotOf(appApiProfileUrl(), QStringLiteral("B"))), kNotConfirmed)
        << "another URL's snapshot";
    // The refused save must not have replaced or removed what was cached: A is still there, not B.
    EXPECT_EQ(test::runTask(store.load())->snapshot.modes.at(0).name(), QStringLiteral("A"));

    // A new access object over the same base folder stands for a restart. Nobody activates it, so
    // its session can come only from the stored record.
    auto nextStart = storeOf(api.makeAccess());
    EXPECT_EQ(test::runTask(nextStart.load())->snapshot.modes.at(0).name(), QStringLiteral("A"))
        << "a load waits for the record to be read";
}

TEST_F(PersonalSubscriptionStoreTest, AnotherUserNeverSeesOrTouchesTheFirstUsersCache) {
    auto first = activatedAs(kAccessUser);
    auto store = storeOf(first);
    test::runTask(store.save(snapshotOf(accessApiProfileUrl(), QStringLiteral("A")), QStringLiteral("a")));
    const QByteArray firstCache = readFile(cacheFileOf(kAccessUser));
    ASSERT_FALSE(firstCache.isEmpty());

    // The store was built before this and is not rebuilt, so it has to ask the access object about
    // its session at the time of a call.
    test::waitReady(first->reportRevoked());
    EXPECT_EQ(test::runTask(store.load()), std::nullopt) << "revoked";
    EXPECT_EQ(saveOutcome(store, snapshotOf(accessApiProfileUrl(), QStringLiteral("R"))), kNotConfirmed);

    api.origin.script(AccessApiFixture::path("activate"), test::sessionReply(kOtherAccessUser, true));
    ASSERT_TRUE(test::waitReady(first->activate(test::invitationLinkOf('2'), QStringLiteral("Борис"))));
    EXPECT_EQ(test::runTask(store.load()), std::nullopt) << "nothing saved for the second user yet";
    test::runTask(store.save(snapshotOf(accessApiProfileUrl(), QStringLiteral("B")), std::nullopt));
    const auto loaded = test::runTask(store.load());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->snapshot.modes.at(0).name(), QStringLiteral("B"));
    // The first user saved the selection "a"; an absent one here shows that neither it nor a
    // default leaks into the second user's cache.
    EXPECT_EQ(loaded->selectedId, std::nullopt);
    EXPECT_EQ(readFile(cacheFileOf(kAccessUser)), firstCache);
}

TEST_F(PersonalSubscriptionStoreTest, TheFolderComesOnlyFromAUserId) {
    const auto store = storeOf(api.makeAccess());
    EXPECT_EQ(store.store(QString::fromStdString(kAccessUser)).folder(),
              api.baseDirectory() + QStringLiteral("/quil-personal/") + QString::fromStdString(kAccessUser) +
                  QStringLiteral("/quil-private"));
    const QString id = QString::fromStdString(kAccessUser);
    // Besides wrong lengths and upper case, some owners keep the length of a valid id and fail on
    // their characters: "../" plus 29 characters is 32, as is 31 plus a slash. The newline case
    // matters because a pattern ending in $ often accepts one.
    for (const QString& owner : {QString(), id.left(31), id + QLatin1Char('0'), id.toUpper(),
                                 QStringLiteral("../") + id.left(29), id.left(31) + QLatin1Char('/'),
                                 id + QLatin1Char('\n')}) {
        try {
            store.store(owner);
            ADD_FAILURE() << owner.toStdString();
        } catch (const FormatException& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Invalid owner"));
        }
    }
}

}  // namespace
}  // namespace quil
