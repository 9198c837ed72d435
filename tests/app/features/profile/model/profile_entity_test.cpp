/*
 * Checks the value behaviour of a profile entity that is either remote or local: equality,
 * hashing, copying with changes and its text form. The tests start from one fully filled remote
 * sample and vary a few fields, so a difference in the result points to the field that was varied.
 */
#include "app/features/profile/model/profile_entity.h"

#include <QSet>

#include <gtest/gtest.h>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// Times are fixed, so separate calls give equal entities. The address carries a token on purpose,
// for the test of the text form.
ProfileEntity sampleRemote() {
    return ProfileEntity::remote(
        {QStringLiteral("r1"), true, QStringLiteral("Remote"),
         QStringLiteral("https://sub.example/path?token=secret#Name"),
         QDateTime::fromMSecsSinceEpoch(1'700'000'000'000), ProfileOptions{std::chrono::hours(12)},
         SubscriptionInfo{1, 2, 3, QDateTime::fromSecsSinceEpoch(4), std::nullopt, std::nullopt},
         Json({{"profile-title", "T"}, {"support-url", "https://s.example"}}), QStringLiteral("{}"),
         UserOverride{}});
}

TEST(ProfileEntityTest, EqualityHashAndKinds) {
    const auto a = sampleRemote();
    auto reordered = *a.asRemote();
    // ordered_json keeps insertion order and counts it in its own comparison, so the entity has to
    // compare headers without regard to order. The hash has to follow, or the set below would hold
    // two entries.
    reordered.populatedHeaders =
        Json({{"support-url", "https://s.example"}, {"profile-title", "T"}});
    const auto b = ProfileEntity::remote(reordered);
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ(QSet<ProfileEntity>({a, b}).size(), 1);

    // Copies the shared fields, the id included, so the kind has to count for inequality.
    const auto local =
        ProfileEntity::local({a.id(), a.active(), a.name(), a.lastUpdate(), a.populatedHeaders(),
                              a.profileOverride(), a.userOverride()});
    EXPECT_NE(a, local);
    EXPECT_EQ(local.type(), ProfileType::local);
    EXPECT_EQ(a.map([](const ProfileEntity::Remote& r) { return r.url; },
                    [](const ProfileEntity::Local&) { return QString(); }),
              QStringLiteral("https://sub.example/path?token=secret#Name"));

    reordered.populatedHeaders = Json({{"profile-title", "Other"}});
    EXPECT_NE(a, ProfileEntity::remote(reordered));
}

TEST(ProfileEntityTest, CopyWithKeepsClearsAndChanges) {
    const auto a = sampleRemote();
    EXPECT_EQ(a.copyWith({}), a);

    ProfileEntity::Changes changes;
    changes.name = QStringLiteral("New");
    // An empty inner optional is assigned, which marks the field as changed and clears it; fields
    // left untouched in Changes, such as subInfo, keep their values.
    changes.options = std::optional<ProfileOptions>();
    changes.userOverride = std::optional<UserOverride>();
    const auto b = a.copyWith(changes);
    EXPECT_EQ(b.name(), QStringLiteral("New"));
    EXPECT_FALSE(b.asRemote()->options);
    EXPECT_FALSE(b.userOverride());
    EXPECT_EQ(b.asRemote()->subInfo, a.asRemote()->subInfo);
    EXPECT_EQ(b.id(), a.id());
    EXPECT_EQ(b.populatedHeaders(), a.populatedHeaders());
}

TEST(ProfileEntityTest, TextFormNamesEveryFieldButHidesTheAddress) {
    const QString text = sampleRemote().toString();
    // The address is cut after the host, so "/path?token=secret#Name" shrinks to "/…".
    EXPECT_TRUE(
        text.startsWith(QStringLiteral("ProfileEntity.remote(id: r1, active: true, name: "
                                       "Remote, url: https://sub.example/…, lastUpdate: ")))
        << text.toStdString();
    EXPECT_TRUE(
        text.contains(QStringLiteral("options: ProfileOptions(updateInterval: 12:00:00.000000)")));
    EXPECT_TRUE(text.contains(
        QStringLiteral("profileOverride: {}, userOverride: UserOverride(version: 1")));
    // Searches the whole text, so the token would also be noticed if another field leaked it.
    EXPECT_FALSE(text.contains(QStringLiteral("secret")));
}

}  // namespace
}  // namespace quil
