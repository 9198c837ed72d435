/*
 * Checks the badge that a timer widget shows beside its digits for a live access with a Merid
 * session. A stored JSON record is loaded into an access model, the widget reads that model and
 * follows its changes, and the tests compare the badge's visibility with the record. Space for the
 * badge is reserved on both sides, so the digits stay in place whether or not it is shown. The
 * group shrinks to fit a small widget and does not grow in a large one.
 */
#include "app/quil/ui/session_timer/merid_timer.h"

#include "app/quil/ui/session_timer/rolling_session_timer.h"
#include "app/quil/ui/theme/quil_fonts.h"
#include "tests/support/access_api_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/view_test_environment.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::AccessApiFixture;
using test::kAccessUser;

// Tabular figures have one common width, so the width of the timer does not hang on which digits
// it shows.
TextStyle timerStyle() {
    return TextStyle{.families = {QStringLiteral("Manrope")}, .size = 40, .weight = 700, .letterSpacing = -2,
                     .color = Qt::white, .tabularFigures = true};
}

// A null session stands for a record in which nobody is signed in; the revoked case combines it
// with the flag. The keys for pending work are null in all of these records.
Json record(Json session, bool revoked = false) {
    return {{"schema", 1}, {"session", std::move(session)}, {"revoked", revoked},
            {"pending_claim", nullptr}, {"pending_replace", nullptr}};
}

Json session(bool merid) {
    return {{"user_id", kAccessUser}, {"grant", test::accessGrantOf(kAccessUser)}, {"ready", true}, {"merid", merid}};
}

class MeridTimerTest : public ::testing::Test {
protected:
    // The digits are measured with the font, so it has to be loaded before a widget is built; a
    // substitute font would give other widths.
    void SetUp() override { QuilFonts::ensureLoaded(); }

    // The window is the parent of the returned widget, so the caller need not delete it. The
    // elapsed time of 3725 s is 1 hour, 2 minutes and 5 seconds.
    MeridTimer* make(std::shared_ptr<PersonalAccess> access) {
        auto* timer = new RollingSessionTimer(view.environment,
                                              {.elapsed = 3725s, .connected = true, .animate = true, .style = timerStyle()});
        auto* merid = new MeridTimer(view.environment, std::move(access), timer, &window);
        // Starting at the hinted size gives the tests a known layout before they resize.
        merid->resize(merid->sizeHint());
        window.resize(600, 200);
        window.show();
        merid->show();
        return merid;
    }

    // The record has to be in storage before initialize() runs, because that is what restores it.
    // Waiting here hands the caller a model that is already loaded.
    std::shared_ptr<PersonalAccess> restored(const Json& stored) {
        api.storeRecordText(stored.dump());
        auto access = api.makeAccess();
        test::waitReady(access->initialize());
        return access;
    }

    // The window is declared last and so destroyed first, taking its widgets away while the
    // environment and the access fixture still exist.
    AccessApiFixture api;
    test::ViewTestEnvironment view;
    QWidget window;
};

// The badge needs a readable record, no revocation and a session whose merid flag is true. Each
// other case breaks one of these, or has no access model at all.
TEST_F(MeridTimerTest, TheBadgeOnlyForAReadableLiveAccessWithAMeridSession) {
    const struct {
        const char* name;
        std::optional<std::string> stored;  // none: no access model at all
        bool badge;
    } cases[] = {
        {"no access model", std::nullopt, false},
        {"a Merid session", record(session(true)).dump(), true},
        {"a session without Merid", record(session(false)).dump(), false},
        {"revoked", record(nullptr, true).dump(), false},
        {"an unreadable record", "{\"schema\": 2}", false},
        {"no session", record(nullptr).dump(), false},
    };
    QRect digitsWithout;
    QRect digitsWith;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<PersonalAccess> access;
        if (c.stored) {
            api.storeRecordText(*c.stored);
            access = api.makeAccess();
            test::waitReady(access->initialize());
        }
        MeridTimer* merid = make(access);
        EXPECT_EQ(merid->badgeShown(), c.badge);
        // The static rule has to agree with the widget, and it accepts a null pointer as "no
        // badge".
        EXPECT_EQ(MeridTimer::showsBadge(access.get()), c.badge);
        (c.badge ? digitsWith : digitsWithout) = merid->timer()->geometry();
        // The badge widget exists in all cases, hidden or shown, so the check for null holds even
        // where no badge is expected.
        auto* badge = merid->findChild<QWidget*>(QString::fromLatin1(MeridTimer::kBadgeKey));
        ASSERT_NE(badge, nullptr);
        EXPECT_EQ(badge->accessibleName(), QStringLiteral("Merid"));
        // Removes this case's widget, so the next one starts with an empty window.
        delete merid;
    }
    EXPECT_EQ(digitsWith, digitsWithout) << "the reserve stays on both sides without the badge";
}

// The record already grants a badge, but the model has not read it yet. The same widget must
// change once the restore completes, without being built again.
TEST_F(MeridTimerTest, NotLoadedYetMeansNoBadge) {
    api.storeRecordText(record(session(true)).dump());
    auto access = api.makeAccess();
    MeridTimer* merid = make(access);
    EXPECT_FALSE(merid->badgeShown());
    test::waitReady(access->initialize());
    EXPECT_TRUE(merid->badgeShown()) << "rebuilt when the model announced its restore";
}

TEST_F(MeridTimerTest, FollowsTheAccessModelsChanges) {
    auto access = restored(record(session(false)));
    MeridTimer* merid = make(access);
    EXPECT_FALSE(merid->badgeShown());
    // The reply has to be scripted before synchronize() asks for it. It turns the stored session
    // without Merid into one with it.
    api.origin.script(AccessApiFixture::path("seen"), test::statusReply(kAccessUser, true, true));
    EXPECT_TRUE(test::waitReady(access->synchronize()));
    EXPECT_TRUE(merid->badgeShown());
}

TEST_F(MeridTimerTest, TheBadgeStandsAtTheTopRightAndTheGroupScalesDownNeverUp) {
    auto access = restored(record(session(true)));
    MeridTimer* merid = make(access);
    const QSizeF natural = merid->naturalSize();
    const QSizeF digits = merid->timer()->naturalSize();
    // The reserve counts twice because the empty side mirrors the badge's side, which keeps the
    // digits centred.
    EXPECT_NEAR(natural.width(), digits.width() + 2 * merid->reserve(), 1e-9);
    auto* badge = merid->findChild<QWidget*>(QString::fromLatin1(MeridTimer::kBadgeKey));
    // QRect::right() is the last pixel inside, so 1 is added to get the edge. The tolerance allows
    // for rounding to whole pixels.
    EXPECT_NEAR(badge->geometry().right() + 1, merid->width(), 1);
    EXPECT_EQ(badge->geometry().top(), 2);
    EXPECT_GT(merid->reserve(), 5.0);

    merid->resize(2 * merid->width(), 2 * merid->height());
    EXPECT_EQ(merid->contentScale(), 1.0) << "never up";
    EXPECT_NEAR(merid->timer()->width(), merid->timer()->sizeHint().width(), 1);
    EXPECT_NEAR(merid->timer()->height(), merid->timer()->sizeHint().height(), 1);
    // Half the width at full height makes width the tighter side, so the scale is near 0.5 for the
    // whole group. The cast cuts off a fraction, hence the tolerance.
    merid->resize(static_cast<int>(natural.width() / 2), static_cast<int>(natural.height()));
    EXPECT_NEAR(merid->contentScale(), 0.5, 0.01);
    EXPECT_NEAR(merid->timer()->width(), digits.width() / 2, 1.5);
    EXPECT_LE(merid->timer()->geometry().right(), merid->width());

    // Kept from before the change of text scale, as the reserve is measured anew under the new
    // one.
    const double reserve = merid->reserve();
    view.setTextScale(1.4);
    EXPECT_GT(merid->reserve(), reserve) << "measured under the text scale";
}

}  // namespace
}  // namespace quil
