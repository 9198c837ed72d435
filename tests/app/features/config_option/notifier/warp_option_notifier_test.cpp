/*
 * Drives generation of the two WARP accounts against a scripted core and checks both the states
 * shown and the values stored. One run calls the core twice, first for warp and then for warp2,
 * and writes each reply into that account's own cells. The visible state follows the first account
 * only. The license notifier sits on top: agreeing records consent and then waits for such a run.
 */
#include "app/features/config_option/notifier/warp_option_notifier.h"

#include "app/features/config_option/data/config_options.h"
#include "app/features/config_option/model/config_option_failure.h"
#include "app/features/config_option/notifier/warp_license_notifier.h"
#include "tests/support/async_test_util.h"
#include "tests/support/core_service_harness.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// The private key is derived from the id, so a test can tell which reply ended up in which stored
// config.
ncore::WarpGenerationResponse account(const std::string& id, const std::string& token, const std::string& log) {
    ncore::WarpGenerationResponse response;
    response.mutable_account()->set_accountid(id);
    response.mutable_account()->set_accesstoken(token);
    response.set_log(log);
    response.mutable_config()->set_private_key("key-of-" + id);
    return response;
}

// "data:<text>", "error:<text form>" or "loading".
QString describe(const AsyncValue<QString>& state) {
    // A value is looked for first, so a state that carries one is described as data whatever else
    // it holds.
    if (const auto* value = state.value()) {
        return QStringLiteral("data:") + *value;
    }
    return state.hasError() ? QStringLiteral("error:") + state.error()->toString() : QStringLiteral("loading");
}

const QString kMissing = QStringLiteral("error:ConfigOptionFailure.missingWarp()");

// Joins a harness with an initialised core to a recorder of state changes. Replies must be queued
// on the script before the run that is to use them.
class WarpOptionNotifierTest : public ::testing::Test {
protected:
    explicit WarpOptionNotifierTest(QMap<QString, PreferenceValue> stored = {}) : harness({}, std::move(stored)) {
        harness.initCore();
    }

    // Only changes after this call are recorded; the state at the time of listening is not, so the
    // lists in the tests start with "loading".
    void watchStates() {
        states = harness.container->listen(warpOptionNotifierProvider,
                                           [this](const AsyncValue<QString>*, const AsyncValue<QString>& next) {
                                               seen << describe(next);
                                           });
    }
    std::shared_ptr<WarpOptionNotifier> notifier() { return harness.container->notifier(warpOptionNotifierProvider); }
    // A missing key reads as an empty string, while a value stored with another type makes
    // std::get throw.
    QString stored(const QString& key) { return std::get<QString>(harness.store->get(key).value_or(QString())); }
    test::ScriptedCall<ncore::GenerateWarpConfigRequest, ncore::WarpGenerationResponse>& warp() {
        return harness.core->foreground->warpScript;
    }

    test::CoreServiceHarness harness;
    // Declared after the harness, so the subscription is released before the container it listens
    // to.
    Subscription states;
    QStringList seen;
};

TEST_F(WarpOptionNotifierTest, StateAtCreationFollowsTheStoredAccountKeys) {
    // Presence of both keys decides, not their content: two empty strings still give data, with an
    // empty text.
    const struct {
        const char* name;
        QMap<QString, PreferenceValue> stored;
        QString state;
    } cases[] = {
        {"both present, empty", {{"warp-account-id", QString()}, {"warp-access-token", QString()}}, "data:"},
        {"token missing", {{"warp-account-id", QStringLiteral("a")}}, kMissing},
        {"nothing stored", {}, kMissing},
    };
    for (const auto& c : cases) {
        // The state is worked out when the cell is made, so each row needs its own harness with
        // the values already stored.
        test::CoreServiceHarness fresh({}, c.stored);
        EXPECT_EQ(describe(fresh.container->read(warpOptionNotifierProvider)), c.state) << c.name;
    }
}

TEST_F(WarpOptionNotifierTest, GeneratesBothAccountsIntoTheirOwnCells) {
    // Seeding one value per account shows that each request carries the stored data of its own
    // account.
    test::runTask(harness.container->notifier(ConfigOptions::warpLicenseKey)->update(QStringLiteral("lic-1")));
    test::runTask(harness.container->notifier(ConfigOptions::warp2AccountId)->update(QStringLiteral("old-2")));
    warp().enqueueReply(account("id-1", "token-1", "log one"));
    warp().enqueueReply(account("id-2", "token-2", "log two"));
    watchStates();

    test::runTask(notifier()->genWarps());

    // "log two" never appears, because the second account's reply does not change the state.
    EXPECT_EQ(seen, (QStringList{"loading", "data:log one"}));
    ASSERT_EQ(warp().callCount(), 2u);
    EXPECT_EQ(warp().calls()[0].request.licensekey(), "lic-1");
    EXPECT_EQ(warp().calls()[1].request.accountid(), "old-2");
    EXPECT_EQ(stored("warp-account-id"), "id-1");
    EXPECT_EQ(stored("warp-access-token"), "token-1");
    // The config is stored as a larger text, so only the key inside it is checked.
    EXPECT_TRUE(stored("warp-wireguard-config").contains("key-of-id-1"));
    EXPECT_EQ(stored("warp2-account-id"), "id-2");
    EXPECT_EQ(stored("warp2-access-token"), "token-2");
    EXPECT_TRUE(stored("warp2-wireguard-config").contains("key-of-id-2"));
}

TEST_F(WarpOptionNotifierTest, AFailedAccountKeepsItsOldValuesAndEndsMissing) {
    test::runTask(harness.container->notifier(ConfigOptions::warpAccountId)->update(QStringLiteral("kept")));
    // The first account's call fails and the second succeeds, showing that the run goes on after
    // an error.
    warp().enqueueGrpcError(GrpcError::kUnavailable, QStringLiteral("core down"));
    warp().enqueueReply(account("id-2", "token-2", "log two"));
    watchStates();

    test::runTask(notifier()->genWarps());

    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen[0], "loading");
    EXPECT_TRUE(seen[1].contains("core down")) << qPrintable(seen[1]);
    // The error is shown first and then replaced by missing. The store now holds an id but no
    // token for the first account, the same combination that reads as missing at creation.
    EXPECT_EQ(seen[2], kMissing);
    EXPECT_EQ(stored("warp-account-id"), "kept");
    EXPECT_EQ(stored("warp2-account-id"), "id-2");
}

TEST_F(WarpOptionNotifierTest, ASecondRequestJoinsTheRunningGenerationThroughBothAccounts) {
    // Held calls stay pending until released, which lets the test stop the run between the two
    // accounts.
    warp().enqueueHold();
    warp().enqueueHold();
    watchStates();
    auto first = test::startTask(notifier()->genWarps());
    // Lets the started task advance to its first core call, so there is something to release.
    test::FakeClock::drain();
    warp().releaseNext(account("id-1", "token-1", "log one"));
    test::waitUntil([&]() { return warp().pendingCount() == 1; });
    // The state already left loading: the old guard would have let this one start its own run.
    EXPECT_EQ(seen, (QStringList{"loading", "data:log one"}));

    auto second = test::startTask(notifier()->genWarps());
    // Gives the second request a chance to issue calls of its own before the count is checked; it
    // stays at the 2 made by the first run.
    test::FakeClock::drain();
    EXPECT_EQ(warp().callCount(), 2u);
    // The joined request must not finish early: the second account's reply is still outstanding.
    EXPECT_FALSE(second.isReady());

    warp().releaseNext(account("id-2", "token-2", "log two"));
    test::waitReady(first);
    test::waitReady(second);
    EXPECT_EQ(warp().callCount(), 2u);
    EXPECT_EQ(stored("warp2-account-id"), "id-2");
    EXPECT_EQ(stored("warp2-access-token"), "token-2");

    // A later request starts a new run.
    test::runTask(notifier()->genWarps());
    // The new run adds its own two calls, 2 + 2 = 4.
    EXPECT_EQ(warp().callCount(), 4u);
}

TEST_F(WarpOptionNotifierTest, AgreeingStoresConsentGeneratesAndThenHoldsTrue) {
    Subscription consent = harness.container->listen(warpLicenseNotifierProvider, [](const bool*, const bool&) {});
    EXPECT_FALSE(harness.container->read(warpLicenseNotifierProvider));
    // Holding the first core call freezes the run midway, so the order of storing and publishing
    // consent can be observed.
    warp().enqueueHold();
    auto agreed = test::startTask(harness.container->notifier(warpLicenseNotifierProvider)->agree());
    test::waitUntil([&]() { return warp().pendingCount() == 1; });
    // Consent is already in the store while generation is still pending, but the notifier keeps
    // reporting false until the run completes.
    EXPECT_EQ(harness.store->get(WarpLicenseNotifier::kConsentKey), PreferenceValue(true));
    EXPECT_FALSE(harness.container->read(warpLicenseNotifierProvider));

    warp().releaseNext(account("id-1", "token-1", "log one"));
    test::waitReady(agreed);
    EXPECT_TRUE(harness.container->read(warpLicenseNotifierProvider));
    EXPECT_EQ(warp().callCount(), 2u);
}

TEST(WarpLicenseNotifierTest, ConsentIsReadFromTheStoreWhenTheCellIsMade) {
    test::CoreServiceHarness given({}, {{WarpLicenseNotifier::kConsentKey, true}});
    EXPECT_TRUE(given.container->read(warpLicenseNotifierProvider));
    // The text "true" is not accepted as consent; only a stored boolean counts.
    test::CoreServiceHarness other({}, {{WarpLicenseNotifier::kConsentKey, QStringLiteral("true")}});
    EXPECT_FALSE(other.container->read(warpLicenseNotifierProvider));
}

}  // namespace
}  // namespace quil
