/*
 * Plays the host and the release service to MacAppUpdates and checks what it sends, what it keeps
 * of a reported state and what each call answers. The fixture puts the bridge and its policy
 * checker on one fake host and one fake clock, so replies, delays and time limits move only as a
 * test says. The usual path is configure, then check, with a policy check beside them; states come
 * back the other way, as calls from the host into the app. Tests script a reply before the call
 * that needs it, and drain the ready work before they look at counts.
 */
#include "app/quil/data/mac_app_updates.h"

#include "app/quil/data/release_policy_loader.h"
#include "app/quil/data/service_origin.h"
#include "app/core/async/spawn.h"
#include "app/core/platform/missing_handler_exception.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/qt_printers.h"
#include "tests/support/release_policy_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::FakeNativeHost;
using Phase = DesktopUpdatePhase;
using Stage = UpdateTransferStage;
using Failure = UpdateFailureCode;

const QString kChannel = QString::fromLatin1(MacAppUpdates::kChannel);
// The policy loads and saves itself over this second channel. Its calls land in the same host log
// as the updater's, which is why methodsSent filters by channel.
const QString kAccessChannel = QStringLiteral("local.tarsen.quilvpn/access");
const QString kConfigure = QStringLiteral("configure");
const QString kCheck = QStringLiteral("check");

// The document is taken by value, so the coroutine owns its copy and a later change of the
// fixture's policy cannot reach a fetch that has already started.
QCoro::Task<Json> readyDocument(Json document) {
    co_return document;
}

// Build 57 is the number the minimum builds below are measured against: 58 makes an update
// required, 57 does not. Version 1.4.2 matters too, as a policy that publishes it offers nothing
// new.
QCoro::Task<AppInfoEntity> installedApp() {
    co_return AppInfoEntity{.version = QStringLiteral("1.4.2"), .buildNumber = QStringLiteral("57")};
}

// The bridge with its own checker over a policy whose fetch answers `policy` at once, and a
// scripted native updater.
class MacAppUpdatesTest : public ::testing::Test {
protected:
    MacAppUpdatesTest() {
        // The load answers null, so the release the tests see comes from the fetch and not from a
        // stored policy.
        host.answer(kAccessChannel, QStringLiteral("loadUpdatePolicy"), Json());
        host.answer(kAccessChannel, QStringLiteral("saveUpdatePolicy"), Json());
        host.answer(kChannel, kConfigure, true);
        host.answer(kChannel, kCheck, true);
        updates = make();
        // Counts the notifications of this first bridge only. A test that replaces `updates` with
        // another make() gets a bridge nobody listens to, so it must not rely on `notifications`.
        m_listening = updates->addListener([this]() { ++notifications; });
    }

    std::unique_ptr<MacAppUpdates> make() {
        // The fetch reads `policy` when it runs, not when the bridge is made. A test can therefore
        // assign a new document between two checks and keep the same bridge.
        auto releasePolicy = std::make_shared<AppleReleasePolicy>(
            MethodChannel(kAccessChannel, host, clock), [this](QString) { return readyDocument(policy); });
        auto backend = std::make_unique<PublishedMacPolicyBackend>(installedApp, std::move(releasePolicy),
                                                                   ReleasePolicyLoader::endpoint());
        auto checker = std::make_unique<IosUpdateController>(std::move(backend), clock);
        return std::make_unique<MacAppUpdates>(MacAppUpdates::defaultFeedLink(), std::move(checker),
                                               MethodChannel(kChannel, host, clock));
    }

    // Scripts one method of the updater afresh.
    void answer(const QString& method, Json reply, Duration delay = 0ms) {
        // Forgetting drops the script but keeps the recorded calls. Counts therefore run on across
        // a new script: one check before it and one after it make callsOf answer 2.
        host.forget(kChannel, method);
        host.answer(kChannel, method, std::move(reply), delay);
    }
    std::size_t callsOf(const QString& method) const { return host.calls(kChannel, method).size(); }
    std::vector<QString> methodsSent() const {
        std::vector<QString> methods;
        // Keeps the order of sending, so a test can compare the whole sequence and see that
        // configure went before check.
        for (const auto& call : host.calls()) {
            if (call.channel == kChannel) {
                methods.push_back(call.method);
            }
        }
        return methods;
    }

    // The native side reports a state, as the host's updater does.
    void report(Json status, const QString& method = QStringLiteral("status")) {
        // Waits until the app's handler has ended, so the new state can be read on the next line.
        // An exception of the call comes out here too, which the dispose test uses to see that the
        // handler is gone.
        test::runTask(host.callApp(kChannel, method, std::move(status)));
    }

    template <typename T>
    T run(QCoro::Task<T> task) {
        // Runs a task whose replies need no passing of time. The clock stands still in here, so a
        // task that waits for a delay or a time limit has to be started by hand and the clock
        // advanced before the wait.
        auto future = test::startTask(std::move(task));
        FakeClock::drain();
        return test::waitReady(future);
    }

    // The order of these members matters. The host is built on the clock, and the bridge, made
    // from both, is destroyed before either of them.
    FakeClock clock;
    FakeNativeHost host{clock};
    Json policy = test::releasePolicyDocument("1.5.0", 50);
    std::unique_ptr<MacAppUpdates> updates;
    int notifications = 0;

private:
    // Declared last and so released first, while the bridge it listens to still exists.
    Subscription m_listening;
};

// The appcast link is derived from the feed link: same origin and folder, another file name.
// Anything that is not exactly the known feed below the current service origin is refused.
TEST(MacAppcastTest, TheAppcastLiesBesideAFeedOfTheServiceOnly) {
    const QString segment = QLatin1String(MacAppUpdates::kDefaultFeedSegment);
    const QString folder = QStringLiteral("/support/app-updates/") + segment + QStringLiteral("/");
    const struct {
        const char* origin;
        int port;
        QString feed;
        QString appcast;  // empty: refused
    } cases[] = {
        {"api.quilvpn.example", 443, QStringLiteral("https://api.quilvpn.example") + folder + "android-arm64.json",
         QStringLiteral("https://api.quilvpn.example") + folder + "macos-appcast.xml"},
        {"api.quilvpn.example", 443, QStringLiteral("https://API.quilvpn.example:443") + folder + "android-arm64.json",
         QStringLiteral("https://api.quilvpn.example:443") + folder + "macos-appcast.xml"},
        {"localhost", 8443, QStringLiteral("https://localhost:8443") + folder + "android-arm64.json",
         QStringLiteral("https://localhost:8443") + folder + "macos-appcast.xml"},
        {"localhost", 8443, QStringLiteral("https://localhost") + folder + "android-arm64.json", {}},
        {"api.quilvpn.example", 443, QStringLiteral("https://api.quilvpn.example:8443") + folder + "android-arm64.json", {}},
        {"api.quilvpn.example", 443, QStringLiteral("http://api.quilvpn.example") + folder + "android-arm64.json", {}},
        {"api.quilvpn.example", 443, QStringLiteral("https://mirror.example") + folder + "android-arm64.json", {}},
        {"api.quilvpn.example", 443, QStringLiteral("https://u:p@api.quilvpn.example") + folder + "android-arm64.json", {}},
        {"api.quilvpn.example", 443, QStringLiteral("https://api.quilvpn.example") + folder + "android-arm64.json?x=1", {}},
        {"api.quilvpn.example", 443, QStringLiteral("https://api.quilvpn.example") + folder + "android-arm64.json?", {}},
        {"api.quilvpn.example", 443, QStringLiteral("https://api.quilvpn.example") + folder + "android-arm64.json#top", {}},
        {"api.quilvpn.example", 443, QStringLiteral("https://api.quilvpn.example") + folder + "macos-appcast.xml", {}},
        {"api.quilvpn.example", 443, QStringLiteral("https://api.quilvpn.example") + folder + "sub/android-arm64.json", {}},
        {"api.quilvpn.example", 443,
         QStringLiteral("https://api.quilvpn.example/support/app-updates/") + segment.toUpper() + "/android-arm64.json", {}},
        {"api.quilvpn.example", 443,
         QStringLiteral("https://api.quilvpn.example/support/app-updates/") + segment.chopped(1) + "/android-arm64.json", {}},
        // An escaped letter or digit is the same link; the appcast is named in its plain form.
        {"api.quilvpn.example", 443,
         QStringLiteral("https://api.quilvpn.example/support/app-updates/%34") + segment.mid(1) + "/android-arm64.json",
         QStringLiteral("https://api.quilvpn.example") + folder + "macos-appcast.xml"},
        {"api.quilvpn.example", 443,
         QStringLiteral("https://api.quilvpn.example/support/app-updates/%2F") + segment.mid(1) + "/android-arm64.json", {}},
        {"api.quilvpn.example", 443,
         QStringLiteral("https://api.quilvpn.example/support/app-updates/x/../") + segment + "/android-arm64.json", {}},
    };
    for (const auto& row : cases) {
        // The origin is one setting for the whole process and the rule reads it during the call,
        // so it has to be set before each row.
        ServiceOrigin::setCurrent({QString::fromLatin1(row.origin), row.port});
        if (row.appcast.isEmpty()) {
            EXPECT_THROW(MacAppUpdates::macAppcastFor(row.feed), FormatException) << row.feed.toStdString();
        } else {
            EXPECT_EQ(MacAppUpdates::macAppcastFor(row.feed), row.appcast);
        }
    }
    // Back to the default origin, both for the default feed checked next and for tests that run
    // later in the same process.
    ServiceOrigin::setCurrent({});
    EXPECT_EQ(MacAppUpdates::macAppcastFor(MacAppUpdates::defaultFeedLink()),
              QStringLiteral("https://api.quilvpn.example") + folder + "macos-appcast.xml");
    // The table settles that a foreign host is refused; this block looks at the text the error
    // carries.
    try {
        MacAppUpdates::macAppcastFor(QStringLiteral("https://mirror.example/feed"));
    } catch (const FormatException& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Invalid update channel"));
    }
}

// A status is a full replacement, not a patch. An optional field that is missing or unusable
// becomes empty instead of keeping its former value, while a bad phase or a status that is no map
// changes nothing at all.
TEST_F(MacAppUpdatesTest, EachStatusReplacesEveryFieldOrIsDroppedWhole) {
    const Json full = {{"phase", "downloading"}, {"stage", "retrying"},   {"failureCode", "network"},
                       {"progress", 0.25},       {"version", "1.5.0+7"}, {"notes", "Что нового"},
                       {"bytes", 1234}};
    struct Expect {
        Phase phase;
        std::optional<Stage> stage;
        std::optional<Failure> failure;
        std::optional<double> progress;
        std::optional<QString> version;  // as read, the published release's when none was reported
        QString notes;
        std::optional<std::int64_t> bytes;
    };
    const Expect fullRead{Phase::downloading, Stage::retrying, Failure::network, 0.25, QStringLiteral("1.5.0+7"),
                          QStringLiteral("Что нового"), 1234};
    // Copies the full status and changes one key, so a row shows the effect of that key alone and
    // `full` stays as it is for the next one.
    const auto with = [&full](const char* key, Json value) {
        Json status = full;
        status[key] = std::move(value);
        return status;
    };
    const auto without = [&full](const char* key) {
        Json status = full;
        status.erase(key);
        return status;
    };
    // The counterpart for the outcome: starts from what the full status reads as and lets the row
    // state just the difference.
    const auto expect = [&fullRead](auto change) {
        Expect expected = fullRead;
        change(expected);
        return expected;
    };
    // One digit and 39 letters make 40 characters, the longest version taken. The row that adds
    // one more letter has 41, and version() falls back to the published 1.5.0.
    const QString fortyChars = QStringLiteral("1") + QString(39, QLatin1Char('a'));
    // Progress outside 0 to 1 is pulled to the nearer end, so 1.7 reads as 1.0 and -0.2 as 0.0.
    // NaN, infinity and text have no nearer end and read as no progress. Bytes must be a JSON
    // integer above zero that fits 63 bits: 1 is taken, while 0, -5 and the largest unsigned
    // 64-bit number are not, nor is 12.0, which is whole but stored as a float. Notes end at 4000
    // characters, and a longer text is dropped, not cut.
    const struct {
        const char* name;
        Json status;
        bool accepted;
        // Has a meaning for accepted rows only; for a dropped one the loop expects the baseline
        // instead.
        Expect expected;
    } cases[] = {
        {"every field", full, true, fullRead},
        {"a phase of none of the seven", with("phase", "paused"), false, {}},
        {"a phase that is no text", with("phase", 3), false, {}},
        {"no phase", without("phase"), false, {}},
        {"not a map", Json::array({"phase", "idle"}), false, {}},
        {"nothing but the phase", Json{{"phase", "idle"}}, true,
         {Phase::idle, {}, {}, {}, QStringLiteral("1.5.0"), {}, {}}},
        {"an unknown stage", with("stage", "paused"), true, expect([](Expect& e) { e.stage.reset(); })},
        {"an unknown failure code", with("failureCode", "disk"), true, expect([](Expect& e) { e.failure.reset(); })},
        {"progress above one", with("progress", 1.7), true, expect([](Expect& e) { e.progress = 1.0; })},
        {"progress below zero", with("progress", -0.2), true, expect([](Expect& e) { e.progress = 0.0; })},
        {"progress as an integer", with("progress", 1), true, expect([](Expect& e) { e.progress = 1.0; })},
        {"progress as text", with("progress", "0.5"), true, expect([](Expect& e) { e.progress.reset(); })},
        {"progress NaN", with("progress", std::nan("")), true, expect([](Expect& e) { e.progress.reset(); })},
        {"progress infinite", with("progress", std::numeric_limits<double>::infinity()), true,
         expect([](Expect& e) { e.progress.reset(); })},
        {"a version of 40 characters", with("version", fortyChars.toStdString()), true,
         expect([&fortyChars](Expect& e) { e.version = fortyChars; })},
        {"a version of 41 characters", with("version", (fortyChars + "a").toStdString()), true,
         expect([](Expect& e) { e.version = QStringLiteral("1.5.0"); })},
        {"a version led by a letter", with("version", "v1.5.0"), true,
         expect([](Expect& e) { e.version = QStringLiteral("1.5.0"); })},
        {"a version with a line break", with("version", "1.5.0\n"), true,
         expect([](Expect& e) { e.version = QStringLiteral("1.5.0"); })},
        {"no version", without("version"), true, expect([](Expect& e) { e.version = QStringLiteral("1.5.0"); })},
        {"notes of 4000 characters", with("notes", std::string(4000, 'n')), true,
         expect([](Expect& e) { e.notes = QString(4000, QLatin1Char('n')); })},
        {"notes of 4001 characters", with("notes", std::string(4001, 'n')), true,
         expect([](Expect& e) { e.notes.clear(); })},
        {"bytes zero", with("bytes", 0), true, expect([](Expect& e) { e.bytes.reset(); })},
        {"bytes negative", with("bytes", -5), true, expect([](Expect& e) { e.bytes.reset(); })},
        {"bytes with a fraction", with("bytes", 12.5), true, expect([](Expect& e) { e.bytes.reset(); })},
        {"bytes as a whole float", with("bytes", 12.0), true, expect([](Expect& e) { e.bytes.reset(); })},
        {"bytes one", with("bytes", 1), true, expect([](Expect& e) { e.bytes = 1; })},
        {"bytes beyond 63 bits", with("bytes", std::numeric_limits<std::uint64_t>::max()), true,
         expect([](Expect& e) { e.bytes.reset(); })},
    };
    // The check also fetches the policy, which makes 1.5.0 the published release. Rows without a
    // usable version depend on it.
    ASSERT_TRUE(run(updates->check()));
    // Differs from the full status in every field, so a value left over from the earlier state
    // cannot pass for a newly read one.
    const Json baseline = {{"phase", "available"}, {"stage", "checking"}, {"failureCode", "tls"},
                           {"progress", 0.5},      {"version", "2.0.0"},   {"notes", "Раньше"},
                           {"bytes", 99}};
    for (const auto& row : cases) {
        // Reported again before each row, so that no row inherits the state of the one before it.
        report(baseline);
        // Taken after the baseline, whose own notification must not be counted.
        const int before = notifications;
        report(row.status);
        // A dropped status must leave exactly the baseline's values behind.
        const Expect expected = row.accepted ? row.expected : Expect{Phase::available, Stage::checking, Failure::tls,
                                                                     0.5, QStringLiteral("2.0.0"),
                                                                     QStringLiteral("Раньше"), 99};
        // One accepted status gives one notification, however many fields it changes, so a
        // listener never sees half of a new state.
        EXPECT_EQ(notifications - before, row.accepted ? 1 : 0) << row.name;
        EXPECT_EQ(updates->phase(), expected.phase) << row.name;
        EXPECT_EQ(updates->stage(), expected.stage) << row.name;
        EXPECT_EQ(updates->failureCode(), expected.failure) << row.name;
        EXPECT_EQ(updates->progress(), expected.progress) << row.name;
        EXPECT_EQ(updates->version(), expected.version) << row.name;
        EXPECT_EQ(updates->notes(), expected.notes) << row.name;
        EXPECT_EQ(updates->bytes(), expected.bytes) << row.name;
    }

    report(baseline);
    const int before = notifications;
    // The same payload under another method name. Had it been read, the phase would now be
    // downloading.
    report(full, QStringLiteral("progress"));
    EXPECT_EQ(notifications, before) << "only \"status\" is heard";
    EXPECT_EQ(updates->phase(), Phase::available);
}

// The bridge remembers a configuration only once the updater has answered true to it. Until then
// each check starts by sending it again, and a refusal ends that check with false.
TEST_F(MacAppUpdatesTest, ARefusedConfigurationIsSentAgainBeforeTheNextCheck) {
    answer(kConfigure, false);
    EXPECT_FALSE(run(updates->check()));
    EXPECT_EQ(methodsSent(), (std::vector<QString>{kConfigure})) << "no check before a confirmed configuration";
    // The updater is given the derived appcast link, not the feed link the bridge was made with.
    const Json arguments = host.calls(kChannel, kConfigure).front().arguments;
    EXPECT_EQ(arguments, (Json{{"feed", updates->appcastLink().toStdString()}, {"customPage", true}}));

    answer(kConfigure, true);
    EXPECT_TRUE(run(updates->check()));
    EXPECT_TRUE(run(updates->check(UpdateCheckKind::manual)));
    // The first configure was refused and the second confirmed. The two checks that follow share
    // the confirmed one, so four calls are sent in all.
    EXPECT_EQ(methodsSent(), (std::vector<QString>{kConfigure, kConfigure, kCheck, kCheck}))
        << "a confirmed configuration is kept";
    EXPECT_EQ(host.calls(kChannel, kCheck).back().arguments, (Json{{"manual", true}}));
}

// Whatever goes wrong with the configuration, the caller of check() gets false and no exception.
// None of the failures sticks: the same bridge configures itself and checks as soon as the updater
// answers true.
TEST_F(MacAppUpdatesTest, ConfigurationFailuresAndSilencesAnswerFalse) {
    const struct {
        const char* name;
        std::function<void()> script;
        // How far the clock must move before the check gives up; zero where the failure comes with
        // the reply itself.
        Duration wait;
    } cases[] = {
        {"null", [this] { answer(kConfigure, Json()); }, 0ms},
        {"an error", [this] {
             // The constructor scripted a true for this method, which has to go before the failure
             // is put in its place.
             host.forget(kChannel, kConfigure);
             host.fail(kChannel, kConfigure, PlatformException(QStringLiteral("BAD"), QStringLiteral("no")));
         }, 0ms},
        {"no handler", [this] { host.forget(kChannel, kConfigure); }, 0ms},
        {"no answer in 15 s", [this] {
             host.forget(kChannel, kConfigure);
             host.neverAnswer(kChannel, kConfigure);
         }, 15s},
    };
    for (const auto& row : cases) {
        // Each row ends with a confirmed configuration, and a bridge that has one would not send
        // it again. The next row therefore needs a new bridge.
        updates = make();
        row.script();
        // The host's log runs on through all rows, so the expectations below are differences to
        // these two counts.
        const std::size_t configures = callsOf(kConfigure);
        const std::size_t checks = callsOf(kCheck);
        auto checked = test::startTask(updates->check());
        FakeClock::drain();
        if (row.wait > 0ms) {
            // The limit is pinned from both sides: after 14.999 s the check still waits, and the
            // last millisecond ends it.
            clock.advance(row.wait - 1ms);
            EXPECT_FALSE(checked.isReady()) << row.name;
            clock.advance(1ms);
        }
        EXPECT_FALSE(test::waitReady(checked)) << row.name;
        EXPECT_EQ(callsOf(kCheck), checks) << row.name;

        answer(kConfigure, true);
        EXPECT_TRUE(run(updates->check())) << row.name;
        // Two more than before the row: the configuration that failed and the one just confirmed.
        EXPECT_EQ(callsOf(kConfigure), configures + 2) << row.name;
        EXPECT_EQ(callsOf(kCheck), checks + 1) << row.name;
    }
}

TEST_F(MacAppUpdatesTest, ChecksJoinAndAManualOneRunsAfterTheRunningOne) {
    // Gets the configuration out of the way. It also sends one check, so the counts below start at
    // 1.
    ASSERT_TRUE(run(updates->check()));  // configured
    // The delay keeps a check under way long enough for others to meet it.
    answer(kCheck, true, 1s);
    auto first = test::startTask(updates->check());
    auto second = test::startTask(updates->check());
    FakeClock::drain();
    // One check from the set-up and one for both callers together.
    EXPECT_EQ(callsOf(kCheck), 2u) << "two automatic checks send one";

    // A manual check sends manual as true, so an automatic one under way cannot answer for it. It
    // waits its turn instead of joining.
    auto manual = test::startTask(updates->check(UpdateCheckKind::manual));
    FakeClock::drain();
    EXPECT_EQ(callsOf(kCheck), 2u) << "the manual check waits for the running one";
    // At one second the running check answers both of its callers. The drain after that lets the
    // waiting manual check go out as the third call, and its own delayed reply needs another
    // second.
    clock.advance(1s);
    EXPECT_TRUE(test::waitReady(first));
    EXPECT_TRUE(test::waitReady(second));
    FakeClock::drain();
    EXPECT_EQ(callsOf(kCheck), 3u);
    EXPECT_EQ(host.calls(kChannel, kCheck).back().arguments, (Json{{"manual", true}}));
    clock.advance(1s);
    EXPECT_TRUE(test::waitReady(manual));

    answer(kCheck, Json());
    EXPECT_FALSE(run(updates->check())) << "null counts as false";
    host.forget(kChannel, kCheck);
    host.neverAnswer(kChannel, kCheck);
    auto slow = test::startTask(updates->check());
    FakeClock::drain();
    // A check has 60 s, four times the 15 s of a configuration. It is still open at 59.999 s and
    // false one millisecond later.
    clock.advance(60s - 1ms);
    EXPECT_FALSE(slow.isReady());
    clock.advance(1ms);
    EXPECT_FALSE(test::waitReady(slow)) << "the updater's check has 60 s";
}

TEST_F(MacAppUpdatesTest, EachCheckStartsAPolicyCheckThatDecidesTheRequirement) {
    // The second argument is the minimum build. The installed 57 is below 58, so this release is
    // required.
    policy = test::releasePolicyDocument("1.5.0", 58);
    ASSERT_TRUE(run(updates->check()));
    // The policy check runs beside the updater's check, whose answer does not wait for it.
    // Draining lets it finish before its result is read.
    FakeClock::drain();
    ASSERT_TRUE(updates->publishedRelease());
    EXPECT_TRUE(updates->requiresUpdate()) << "build 57 is below the minimum 58";
    EXPECT_EQ(updates->version(), QStringLiteral("1.5.0"));

    // The minimum itself is enough: 57 is not below 57.
    policy = test::releasePolicyDocument("1.5.0", 57);
    const int before = notifications;
    ASSERT_TRUE(run(updates->check(UpdateCheckKind::manual)));
    FakeClock::drain();
    EXPECT_FALSE(updates->requiresUpdate());
    // A lower bound, as the test fixes only that the start and the end of the policy check both
    // reach the listeners.
    EXPECT_GE(notifications - before, 2) << "the policy check's start and end are passed on";

    // The published version equals the installed one. The minimum of 99 then has no effect,
    // although 57 is far below it, and there is no newer version to name.
    policy = test::releasePolicyDocument("1.4.2", 99);
    ASSERT_TRUE(run(updates->check(UpdateCheckKind::manual)));
    FakeClock::drain();
    EXPECT_FALSE(updates->requiresUpdate()) << "the installed version itself demands nothing";
    EXPECT_EQ(updates->version(), std::nullopt);
}

// The phase alone picks the call: available downloads, ready installs, and the four others listed
// here send nothing and answer false. The error phase has a path of its own, tested next.
TEST_F(MacAppUpdatesTest, TheActionFollowsThePhase) {
    ASSERT_TRUE(run(updates->check()));
    answer(QStringLiteral("download"), true);
    answer(QStringLiteral("install"), true);
    const struct {
        const char* phase;
        const char* method;  // none: nothing is sent
    } cases[] = {
        {"available", "download"}, {"ready", "install"},       {"idle", nullptr},
        {"downloading", nullptr},  {"preparing", nullptr},     {"installing", nullptr},
    };
    for (const auto& row : cases) {
        report(Json{{"phase", row.phase}, {"version", "1.5.1"}});
        // Counts the calls on all channels, so that "nothing is sent" covers the policy's channel
        // as well.
        const auto before = host.calls().size();
        EXPECT_EQ(run(updates->performAction()), row.method != nullptr) << row.phase;
        const auto calls = host.calls();
        if (row.method == nullptr) {
            EXPECT_EQ(calls.size(), before) << row.phase;
        } else {
            // Must hold before the last call is looked at, or the lines below would judge a call
            // of an earlier row.
            ASSERT_EQ(calls.size(), before + 1) << row.phase;
            EXPECT_EQ(calls.back().method, QString::fromLatin1(row.method));
            EXPECT_EQ(calls.back().arguments, (Json{{"version", "1.5.1"}}));
        }
    }

    // Without a reported version the published one goes; with none at all, null.
    report(Json{{"phase", "available"}});
    // The status replaced the reported 1.5.1 with no version, so the published 1.5.0 is sent.
    EXPECT_TRUE(run(updates->performAction()));
    EXPECT_EQ(host.calls().back().arguments, (Json{{"version", "1.5.0"}}));
    // Publishing the installed version takes the fallback away too. The updater reports no new
    // phase during this check, so the phase stays available and the action still goes out, with
    // null as its version.
    policy = test::releasePolicyDocument("1.4.2", 1);
    ASSERT_TRUE(run(updates->check(UpdateCheckKind::manual)));
    FakeClock::drain();
    EXPECT_TRUE(run(updates->performAction()));
    EXPECT_EQ(host.calls().back().arguments, (Json{{"version", nullptr}}));

    answer(QStringLiteral("download"), Json());
    EXPECT_FALSE(run(updates->performAction())) << "null is no start";
    host.forget(kChannel, QStringLiteral("download"));
    host.neverAnswer(kChannel, QStringLiteral("download"));
    auto slow = test::startTask(updates->performAction());
    FakeClock::drain();
    // A download that is never answered counts as not started after 15 s.
    clock.advance(15s);
    EXPECT_FALSE(test::waitReady(slow));
}

// In the error phase the action runs a manual check first, then looks at the phase again and goes
// on only if there is now something to do.
TEST_F(MacAppUpdatesTest, AnActionAfterAnErrorChecksFirst) {
    ASSERT_TRUE(run(updates->check()));
    // Scripted to succeed, so a download sent by mistake would turn the expected false into true.
    answer(QStringLiteral("download"), true);
    report(Json{{"phase", "error"}, {"failureCode", "http"}});

    // The check answers true but the updater still reports the error: nothing to download.
    EXPECT_FALSE(run(updates->performAction()));
    EXPECT_EQ(host.calls(kChannel, kCheck).back().arguments, (Json{{"manual", true}}));
    EXPECT_EQ(callsOf(QStringLiteral("download")), 0u);

    // The updater's check reports the offer before it answers, as the host does.
    host.forget(kChannel, kCheck);
    // The reply function is an ordinary function and cannot wait, so it spawns the report and then
    // returns its answer. The bridge has to hold the new phase by the time the check ends, or the
    // action would still find the error and send nothing.
    host.respond(kChannel, kCheck, [this](const Json&) {
        spawn(host.callApp(kChannel, QStringLiteral("status"), Json{{"phase", "available"}, {"version", "1.5.1"}}));
        return Json(true);
    });
    EXPECT_TRUE(run(updates->performAction()));
    EXPECT_EQ(methodsSent().back(), QStringLiteral("download"));

    report(Json{{"phase", "error"}});
    answer(kCheck, false);
    // The successful action above has already sent one download, so the count is compared with
    // itself and not with zero.
    const auto downloads = callsOf(QStringLiteral("download"));
    EXPECT_FALSE(run(updates->performAction()));
    EXPECT_EQ(callsOf(QStringLiteral("download")), downloads) << "a failed check ends the action";
}

// Both calls hand on a true as true. A null, like an answer that does not come within 15 s,
// becomes false.
TEST_F(MacAppUpdatesTest, CancelAndShowPassTheUpdatersAnswer) {
    answer(QStringLiteral("cancelDownload"), true);
    answer(QStringLiteral("show"), Json());
    EXPECT_TRUE(run(updates->cancelDownload()));
    EXPECT_FALSE(run(updates->show()));
    // The call carries no arguments, which the host records as null.
    EXPECT_EQ(host.calls(kChannel, QStringLiteral("cancelDownload")).back().arguments, Json());
    host.forget(kChannel, QStringLiteral("show"));
    host.neverAnswer(kChannel, QStringLiteral("show"));
    auto shown = test::startTask(updates->show());
    FakeClock::drain();
    clock.advance(15s);
    EXPECT_FALSE(test::waitReady(shown));
}

TEST_F(MacAppUpdatesTest, NothingHappensAfterDispose) {
    ASSERT_TRUE(run(updates->check()));
    // Leaves the bridge in a phase where an action would send a download, so the silence after
    // dispose is not due to an idle state.
    report(Json{{"phase", "available"}, {"version", "1.5.1"}});
    updates->dispose();
    EXPECT_TRUE(updates->checker().isDisposed());
    // Taken after dispose and over all channels; the four calls below must not add to it.
    const auto sent = host.calls().size();

    EXPECT_THROW(report(Json{{"phase", "error"}}), MissingHandlerException) << "the handler is gone";
    // The last state stays readable after dispose.
    EXPECT_EQ(updates->phase(), Phase::available);
    EXPECT_FALSE(run(updates->check(UpdateCheckKind::manual)));
    EXPECT_FALSE(run(updates->performAction()));
    EXPECT_FALSE(run(updates->cancelDownload()));
    EXPECT_FALSE(run(updates->show()));
    EXPECT_EQ(host.calls().size(), sent);
}

TEST_F(MacAppUpdatesTest, ACheckOutlivedByItsBridgeEndsFalse) {
    // The delay leaves the check unanswered while the bridge is destroyed.
    answer(kCheck, true, 1s);
    auto checked = test::startTask(updates->check());
    FakeClock::drain();
    updates.reset();
    clock.advance(1s);
    // The check was already sent and its answer is all the caller waits for, so the result does
    // not need the bridge any more.
    EXPECT_TRUE(test::waitReady(checked)) << "the updater's answer still reaches the caller";

    updates = make();
    // This time the bridge goes while its configuration is still open. The true that arrives later
    // confirms it, but nobody is left to send the check, so the caller gets false.
    answer(kConfigure, true, 1s);
    auto configuring = test::startTask(updates->check());
    FakeClock::drain();
    updates.reset();
    clock.advance(1s);
    EXPECT_FALSE(test::waitReady(configuring));
}

TEST(UpdateFailureMessageTest, EachCodeHasItsSentence) {
    EXPECT_EQ(updateFailureMessage(Failure::offline),
              QStringLiteral("Нет подключения к интернету. Подключитесь и повторите загрузку."));
    EXPECT_EQ(updateFailureMessage(Failure::integrity),
              QStringLiteral("Файл обновления не прошёл проверку. Скачайте его ещё раз."));
    // Two codes share one sentence, and a missing code reads like `unavailable`, so a failure
    // without a code still has a text to show.
    EXPECT_EQ(updateFailureMessage(Failure::interrupted), updateFailureMessage(Failure::network));
    EXPECT_EQ(updateFailureMessage(std::nullopt), updateFailureMessage(Failure::unavailable));
    // Walks the codes by number from 0 up to `network`. A code placed after `network` is not
    // reached until this bound is moved.
    for (int code = 0; code <= static_cast<int>(Failure::network); ++code) {
        const auto failure = static_cast<Failure>(code);
        // Writing a code as its name and reading the name back must give the same code, because
        // the updater reports codes as names.
        EXPECT_EQ(failureCodeNamed(nameOf(failure)), failure);
    }
    // Names match in their exact spelling; a capital letter is enough to make one unknown.
    EXPECT_EQ(updatePhaseNamed(QStringLiteral("Idle")), std::nullopt);
}

}  // namespace
}  // namespace quil
