/*
 * Drives the update handler through its method calls against a scripted feed, and checks what it
 * answers, the statuses it reports, the files it stages and the command it shows for an install.
 * The fixture's tests follow one path: configure, check, download, install, where a step relies on
 * the state the one before it left. A reply is scripted on the origin before the call that fetches
 * it, and statuses gather in one list, so a test reads its last entry or a slice of it. The tests
 * at the end call static functions directly and run the app's bridge over the same rig.
 */
#include "host/updates_channel_handler.h"

#include "app/core/http/http_error.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "app/quil/data/mac_app_updates.h"
#include "host/update_appcast.h"
#include "tests/support/async_test_util.h"
#include "tests/support/qt_printers.h"
#include "tests/support/update_feed_rig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace quil::host {
namespace {

using Json = nlohmann::ordered_json;
using test::ScriptedReply;
using test::UpdateFeedRig;
using Failure = UpdateFailureCode;
namespace fs = std::filesystem;

// The flag decides how a failed check is told: a manual one ends in an error status, an automatic
// one leaves the last status as it was.
const Json kManual = {{"manual", true}};
const Json kAutomatic = {{"manual", false}};

Json configureWith(const QString& feed) {
    return Json{{"feed", feed.toStdString()}, {"customPage", true}};
}

// Flattens a status to "phase/stage", or to the bare phase when it has no stage, so that a whole
// sequence compares as strings: phase "preparing" with stage "checking" gives
// "preparing/checking". A status without a phase adds an empty string instead of throwing.
std::vector<std::string> phasesOf(const std::vector<Json>& statuses) {
    std::vector<std::string> phases;
    for (const auto& status : statuses) {
        phases.push_back(status.value("phase", std::string()) +
                         (status.contains("stage") ? "/" + status["stage"].get<std::string>() : ""));
    }
    return phases;
}

// Uses lstat, so a link put in place of a file would show its own mode and not that of its target.
// The struct starts zeroed: if the call fails, the result is 0, which matches none of the modes
// expected below.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    // Drops the file type but keeps setuid, setgid and sticky beside the nine permission bits, so
    // a stray special bit fails the comparison too.
    return status.st_mode & 07777;
}

// GoogleTest builds a new fixture object for each test, so rig and release start afresh and
// nothing staged or scripted is handed from one test to the next through them.
class UpdatesChannelHandlerTest : public ::testing::Test {
protected:
    // The body runs after both members are built, so release already holds its defaults when it is
    // published. A test that changes release has to publish it again before it makes the offer.
    UpdatesChannelHandlerTest() {
        rig.install();
        rig.publish(release);
    }

    // A failed ASSERT leaves only the function it stands in. The failure is recorded, but offer()
    // and the test that called it run on, so later failures may be mere consequences of this one.
    void configure() { ASSERT_EQ(rig.call(QStringLiteral("configure"), configureWith(rig.appcastLink())), true); }
    // Configured and offering `release`.
    void offer() {
        configure();
        ASSERT_EQ(rig.call(QStringLiteral("check"), kManual), true);
        ASSERT_EQ(rig.lastPhase(), "available");
    }
    // Answers once the download is accepted or refused. The transfer goes on after that and is
    // followed through the statuses.
    Json download() { return rig.call(QStringLiteral("download"), Json{{"version", release.version}}); }
    // Downloads the offer and waits for where it ends.
    std::string downloadToTheEnd() {
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_EQ(download(), true);
        // Waits for either end, so that a failed download shows up as the wrong phase and not as a
        // wait for "ready" that runs out.
        test::waitUntil([this] {
            const auto phase = rig.lastPhase();
            return phase == "ready" || phase == "error";
        });
        return *rig.lastPhase();
    }
    // Needs at least one reported status, since back() on an empty vector is undefined. A status
    // without a code gives an empty string, which then fails the comparison instead of throwing.
    std::string failureCode() const { return rig.statuses().back().value("failureCode", std::string()); }

    UpdateFeedRig rig;
    UpdateFeedRig::Release release;
};

// Takes one valid address and spoils one part of it per row: scheme, host, port, user info, query,
// file name, and the letter case of the folder. The last two rows send a feed of the wrong type
// and arguments that are no object; both are answered with false, not with an exception.
TEST_F(UpdatesChannelHandlerTest, OnlyAnHttpsAppcastOfTheServiceIsKept) {
    EXPECT_EQ(rig.call(QStringLiteral("check"), kManual), false) << "nothing to check before a configuration";
    const QString appcast = rig.appcastLink();
    // Taken from the rig so that a row can swap exactly this text. QString::replace leaves the
    // address alone when it finds no match, and the row would then fail because the unspoilt
    // address is kept.
    const QString port = QString::number(rig.origin.port());
    const struct {
        Json arguments;
        bool kept;
    } cases[] = {
        {configureWith(appcast), true},
        {configureWith(QString(appcast).replace(QStringLiteral("https:"), QStringLiteral("http:"))), false},
        {configureWith(QString(appcast).replace(QStringLiteral("api.quilvpn.example"), QStringLiteral("mirror.example"))), false},
        {configureWith(QString(appcast).replace(port, QStringLiteral("1"))), false},
        {configureWith(QString(appcast).replace(QStringLiteral("https://"), QStringLiteral("https://u@"))), false},
        {configureWith(appcast + QStringLiteral("?x")), false},
        {configureWith(QString(appcast).replace(QStringLiteral("macos-appcast.xml"), QStringLiteral("other.xml"))), false},
        {configureWith(QString(appcast).replace(QStringLiteral("4d7f"), QStringLiteral("4D7F"))), false},
        {Json{{"feed", 1}}, false},
        {Json("text"), false},
    };
    // One handler goes through the rows in order. The valid address comes first, so the refusals
    // after it also show that an accepted feed does not let a bad one through.
    for (const auto& row : cases) {
        EXPECT_EQ(rig.call(QStringLiteral("configure"), row.arguments), row.kept) << row.arguments.dump();
    }
}

TEST_F(UpdatesChannelHandlerTest, ACheckReportsWhatItFoundBeforeItAnswers) {
    configure();
    EXPECT_EQ(rig.call(QStringLiteral("check"), kAutomatic), true);
    // Read right after the call returns, with no wait, so both statuses must have been reported
    // before the answer came.
    EXPECT_EQ(phasesOf(rig.statuses()), (std::vector<std::string>{"preparing/checking", "available"}));
    // The whole object is compared, so a member too many fails as surely as one missing.
    EXPECT_EQ(rig.statuses().back(), (Json{{"phase", "available"},
                                           {"version", "1.5.0"},
                                           {"notes", release.notes},
                                           {"bytes", release.archive.size()}}));
    const auto request = rig.origin.requests().back();
    EXPECT_EQ(request.path, UpdateFeedRig::folder() + "macos-appcast.xml");

    // Releases of other machines, or not above the installed build, are not offered.
    UpdateFeedRig::Release installed = release;
    // Equal to the installed build, not below it: this pins the rule that a release has to be
    // strictly newer to be offered.
    installed.build = UpdateFeedRig::kInstalledBuild;
    UpdateFeedRig::Release elsewhere = release;
    elsewhere.build = 90;
    elsewhere.platform = "linux-otherarch";
    // Both unsuitable releases stand in one appcast, so neither may be picked for want of a better
    // one.
    rig.origin.script(UpdateFeedRig::folder() + "macos-appcast.xml",
                      ScriptedReply::ok(UpdateFeedRig::appcastOf({installed, elsewhere})));
    // Finding nothing to offer is still a successful check: the answer is true, and the offer from
    // before gives way to a bare idle status.
    EXPECT_EQ(rig.call(QStringLiteral("check"), kManual), true);
    EXPECT_EQ(rig.statuses().back(), (Json{{"phase", "idle"}}));
}

// Every row starts from a standing offer. The automatic check must fail without touching it, then
// the manual check meets the same reply and must replace it with the error.
TEST_F(UpdatesChannelHandlerTest, OnlyAManualCheckReportsItsFailure) {
    configure();
    ASSERT_EQ(rig.call(QStringLiteral("check"), kAutomatic), true);
    const Json offered = rig.statuses().back();
    const auto appcastPath = UpdateFeedRig::folder() + "macos-appcast.xml";
    // The padding alone is as long as the limit, so the 19 characters of the two tags carry the
    // body over it.
    const std::string huge = "<appcast>" + std::string(UpdateAppcast::kMostBytes, ' ') + "</appcast>";
    const struct {
        const char* name;
        ScriptedReply reply;
        const char* code;
    } cases[] = {
        {"503", ScriptedReply::withStatus(503), "http"},
        {"a redirect", ScriptedReply::redirect(302, "https://mirror.example/a.xml"), "http"},
        {"no appcast", ScriptedReply::ok("{\"release\": 1}"), "integrity"},
        {"over 256 KiB", ScriptedReply::ok(huge), "integrity"},
    };
    for (const auto& row : cases) {
        // A reply scripted alone keeps answering until another takes its place, so both checks
        // below meet the same failure.
        rig.origin.script(appcastPath, row.reply);
        EXPECT_EQ(rig.call(QStringLiteral("check"), kAutomatic), false) << row.name;
        EXPECT_EQ(rig.statuses().back(), offered) << row.name << ": an automatic check changes nothing";
        EXPECT_EQ(rig.call(QStringLiteral("check"), kManual), false) << row.name;
        EXPECT_EQ(rig.statuses().back(), (Json{{"phase", "error"}, {"failureCode", row.code}})) << row.name;
        // Brings the offer back for the next row, which would otherwise start from this row's
        // error status and fail its comparison with offered.
        rig.origin.script(appcastPath, ScriptedReply::ok(UpdateFeedRig::appcastOf({release})));
        ASSERT_EQ(rig.call(QStringLiteral("check"), kAutomatic), true);
    }
}

TEST_F(UpdatesChannelHandlerTest, DownloadsVerifiesAndStagesPrivately) {
    offer();
    EXPECT_EQ(downloadToTheEnd(), "ready");
    const auto phases = phasesOf(rig.statuses());
    // The check's own statuses and the transfer's progress come earlier in the list, so only the
    // last three entries are compared.
    EXPECT_EQ(std::vector<std::string>(phases.end() - 3, phases.end()),
              (std::vector<std::string>{"downloading/downloading", "preparing/verifying", "ready"}));
    EXPECT_EQ(rig.statuses().back()["version"], "1.5.0");
    EXPECT_EQ(rig.stagedFiles(), (std::vector<std::string>{release.name, release.name + ".sig"}));
    // The folder and both files are open to their owner alone: 0700 lets the owner list and enter,
    // 0600 read and write, and group and others get nothing.
    EXPECT_EQ(modeOf(rig.stagingFolder()), 0700u);
    EXPECT_EQ(modeOf(rig.stagingFolder() / release.name), 0600u);
    EXPECT_EQ(modeOf(rig.stagingFolder() / (release.name + ".sig")), 0600u);
    // The feed still offers the staged version, so the check keeps the state at ready and does not
    // fall back to available, which would invite a second download.
    EXPECT_EQ(rig.call(QStringLiteral("check"), kManual), true) << "a staged update stays";
    EXPECT_EQ(rig.lastPhase(), "ready");
    // Null names no version, so the refusal cannot come from a mismatch; it comes from the state,
    // which is already ready.
    EXPECT_EQ(rig.call(QStringLiteral("download"), Json{{"version", nullptr}}), false) << "nothing left to download";
}

TEST_F(UpdatesChannelHandlerTest, AFailedDownloadLeavesNoFile) {
    const auto archivePath = UpdateFeedRig::folder() + release.name;
    // Flips the lowest bit of the middle byte. The length stays the same, so a comparison of sizes
    // cannot find the change; the content itself has to be checked.
    const std::string changed = [this] {
        std::string bytes = release.archive;
        bytes[bytes.size() / 2] ^= 1;
        return bytes;
    }();
    // The rows cover three kinds of failure with a code each: content that does not verify, a file
    // the server does not give, and a folder that cannot be made.
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* code;
    } cases[] = {
        {"a changed byte", [&] { rig.origin.script(archivePath, ScriptedReply::ok(changed)); }, "integrity"},
        {"a longer body", [&] { rig.origin.script(archivePath, ScriptedReply::ok(release.archive + "x")); }, "integrity"},
        {"signed as the app", [&] {
             // The archive and the team are right and only the identifier is another one, so a
             // signature that is sound for a different product of the same team must still be
             // refused.
             rig.origin.script(archivePath + ".sig", ScriptedReply::ok(rig.signatureOf(release.archive, UpdateFeedRig::kTeam,
                                                                                       "local.tarsen.quilvpn")));
         }, "integrity"},
        {"signed by another team", [&] {
             // The reverse of the row before: the identifier is right and the team is wrong.
             rig.origin.script(archivePath + ".sig",
                               ScriptedReply::ok(rig.signatureOf(release.archive, "OTHERTEAM1", release.identifier)));
         }, "integrity"},
        {"no archive", [&] { rig.origin.script(archivePath, ScriptedReply::withStatus(404)); }, "http"},
        {"no signature", [&] { rig.origin.script(archivePath + ".sig", ScriptedReply::withStatus(404)); }, "http"},
        {"a staging folder that is a file", [&] {
             // Puts a plain file where the folder belongs. The temporary stream closes at the end
             // of its statement, so the file is there before the download tries to create the
             // folder.
             fs::create_directories(rig.stagingFolder().parent_path());
             std::ofstream(rig.stagingFolder()) << "in the way";
         }, "storage"},
    };
    for (const auto& row : cases) {
        // Publishing comes before arranging: it undoes the replies the last row scripted, and in
        // the other order it would also overwrite the fault this row sets up.
        rig.publish(release);
        row.arrange();
        offer();
        EXPECT_EQ(downloadToTheEnd(), "error") << row.name;
        EXPECT_EQ(failureCode(), row.code) << row.name;
        std::error_code ignored;
        // In the last row the path is a file, which has no entries to list.
        if (fs::is_directory(rig.stagingFolder())) {
            EXPECT_EQ(rig.stagedFiles(), std::vector<std::string>{}) << row.name;
        }
        // Removes the file in the way, or the emptied folder, so that the next row begins without
        // one. A folder that still held files would stay, and the error would be swallowed here;
        // the check above reports that case.
        fs::remove(rig.stagingFolder(), ignored);
    }
}

TEST_F(UpdatesChannelHandlerTest, ACutTransferIsTriedOnceMore) {
    ScriptedReply cut = ScriptedReply::ok(release.archive);
    cut.cutAfter = release.archive.size() / 2;
    const auto archivePath = UpdateFeedRig::folder() + release.name;

    // Replies are served in order: the first request gets half the archive, the second all of it.
    // The half must not stay in front of the retry's bytes, since one and a half archives would
    // not verify.
    rig.origin.script(archivePath, {cut, ScriptedReply::ok(release.archive)});
    offer();
    EXPECT_EQ(downloadToTheEnd(), "ready");
    const auto once = phasesOf(rig.statuses());
    EXPECT_NE(std::find(once.begin(), once.end(), "downloading/retrying"), once.end());
    // One hit for the cut transfer and one for the retry.
    EXPECT_EQ(rig.origin.hits(archivePath), 2);
}

TEST_F(UpdatesChannelHandlerTest, ATransferCutTwiceIsInterrupted) {
    ScriptedReply cut = ScriptedReply::ok(release.archive);
    cut.cutAfter = 100;
    const auto archivePath = UpdateFeedRig::folder() + release.name;
    // Scripted alone, so the retry is cut after 100 bytes as well.
    rig.origin.script(archivePath, cut);
    offer();
    EXPECT_EQ(downloadToTheEnd(), "error");
    EXPECT_EQ(failureCode(), "interrupted");
    const auto phases = phasesOf(rig.statuses());
    EXPECT_NE(std::find(phases.begin(), phases.end(), "downloading/retrying"), phases.end());
    EXPECT_EQ(rig.origin.hits(archivePath), 2) << "one more try, not more";
    EXPECT_EQ(rig.stagedFiles(), std::vector<std::string>{});
}

TEST_F(UpdatesChannelHandlerTest, CancellingADownloadGoesBackToTheOffer) {
    ScriptedReply stalled = ScriptedReply::ok(release.archive);
    // The server sends the first half and holds back the rest until release() is called, which
    // keeps the transfer in flight for as long as the test needs.
    stalled.stallAfter = release.archive.size() / 2;
    rig.origin.script(UpdateFeedRig::folder() + release.name, stalled);
    offer();
    EXPECT_EQ(rig.call(QStringLiteral("cancelDownload")), false) << "nothing to cancel";
    ASSERT_EQ(download(), true);
    // Progress above zero shows that bytes have arrived, so the cancel below meets a running
    // transfer and not one that has yet to begin. Statuses without progress count as 0.
    test::waitUntil([this] { return rig.statuses().back().value("progress", 0.0) > 0.0; });
    EXPECT_EQ(rig.call(QStringLiteral("cancelDownload")), true);
    // Read without a wait: the offer must be back, and the partial file gone, by the time the
    // cancel has answered.
    EXPECT_EQ(rig.statuses().back()["phase"], "available");
    EXPECT_EQ(rig.statuses().back()["version"], "1.5.0");
    EXPECT_EQ(rig.stagedFiles(), std::vector<std::string>{});
    // Lets the held reply go on after the cancel. Anything it still sends must neither bring the
    // file back nor add a status that would disturb the second download.
    rig.origin.release();

    // The cancelled transfer reports nothing more, and the offer can be downloaded again.
    rig.origin.script(UpdateFeedRig::folder() + release.name, ScriptedReply::ok(release.archive));
    EXPECT_EQ(downloadToTheEnd(), "ready");
}

TEST_F(UpdatesChannelHandlerTest, AHandlerThatGoesEndsTheCheckInFlight) {
    ScriptedReply stalled = ScriptedReply::ok(UpdateFeedRig::appcastOf({release}));
    stalled.stallAfter = 10;
    rig.origin.script(UpdateFeedRig::folder() + "macos-appcast.xml", stalled);
    // A handler of the test's own, since the test has to destroy it halfway through.
    auto handler = std::make_unique<UpdatesChannelHandler>(rig.host, rig.settings());
    ASSERT_EQ(test::runTask(handler->handle(MethodCall{QStringLiteral("configure"), configureWith(rig.appcastLink())})),
              true);
    // Started without waiting for its end, because the answer cannot come while the feed is held
    // after ten bytes.
    const SharedFuture<Json> answer = test::startTask(handler->handle(MethodCall{QStringLiteral("check"), kAutomatic}));
    // Once the origin has seen the request the check is truly under way; destroying the handler
    // sooner would test a check that had not reached the network.
    test::waitUntil([this] { return !rig.origin.requests().empty(); });

    // The feed never finishes and the clock stands: only the handler's end can end the check.
    handler.reset();
    // The future must be resolved with false and not left hanging. The ten seconds only bound the
    // wait if it is.
    EXPECT_EQ(test::waitReady(answer, std::chrono::seconds(10)), false);
    rig.origin.release();
}

TEST_F(UpdatesChannelHandlerTest, ATransferThatStallsTimesOut) {
    ScriptedReply stalled = ScriptedReply::ok(release.archive);
    stalled.stallAfter = release.archive.size() / 2;
    rig.origin.script(UpdateFeedRig::folder() + release.name, stalled);
    offer();
    ASSERT_EQ(download(), true);
    test::waitUntil([this] { return rig.statuses().back().value("progress", 0.0) > 0.0; });
    // Moves the rig's clock one second past the limit, so the test need not sit the limit out. The
    // wait above comes first because the time has to pass while the transfer is running.
    rig.clock.advance(UpdatesChannelHandler::kStallLimit + std::chrono::seconds(1));
    rig.waitForPhase("error");
    EXPECT_EQ(failureCode(), "timeout");
    EXPECT_EQ(rig.stagedFiles(), std::vector<std::string>{});
    rig.origin.release();
}

TEST_F(UpdatesChannelHandlerTest, AVersionNoLongerOfferedIsUnavailable) {
    offer();
    EXPECT_EQ(rig.call(QStringLiteral("download"), Json{{"version", "1.4.9"}}), false);
    // The error carries the version, notes and size of the release that is on offer, not the
    // version that was asked for.
    EXPECT_EQ(rig.statuses().back(), (Json{{"phase", "error"}, {"failureCode", "unavailable"}, {"version", "1.5.0"},
                                           {"notes", release.notes}, {"bytes", release.archive.size()}}));
    // The version is compared before anything is fetched, so the archive was not requested at all.
    EXPECT_EQ(rig.origin.hits(UpdateFeedRig::folder() + release.name), 0);
    // A version of the wrong type is a broken call and throws, unlike a well-formed version that
    // is merely not on offer, which answers false.
    EXPECT_THROW(rig.call(QStringLiteral("download"), Json{{"version", 1}}), PlatformException);
    EXPECT_THROW(rig.call(QStringLiteral("unknown")), MissingHandlerException);
}

// The user runs the command: the updater carries out no install, so it stays ready and keeps the
// download, and another "install" shows the command again.
TEST_F(UpdatesChannelHandlerTest, InstallShowsTheRootCommandAndStaysReady) {
    offer();
    ASSERT_EQ(downloadToTheEnd(), "ready");
    EXPECT_EQ(rig.call(QStringLiteral("install"), Json{{"version", "9.9.9"}}), false) << "not the staged version";
    EXPECT_TRUE(rig.guides.empty());

    // The count is kept because the last phase alone could not tell "nothing reported" from "ready
    // reported again".
    const auto reported = rig.statuses().size();
    EXPECT_EQ(rig.call(QStringLiteral("install"), Json{{"version", "1.5.0"}}), true);
    EXPECT_EQ(rig.statuses().size(), reported) << "nothing to report: the state stays ready";
    ASSERT_EQ(rig.guides.size(), 1u);
    const std::string staged = (rig.stagingFolder() / release.name).string();
    // The command names the program, the staged file, its size and its SHA-256 digest. The
    // program's path has a space in it, so it would fall apart in a shell without the quotes.
    const QString command = QStringLiteral("'/opt/quil vpn/libexec/quilvpn-install-update' '%1' %2 %3")
                                .arg(QString::fromStdString(staged))
                                .arg(release.archive.size())
                                .arg(QString::fromStdString(test::sha256Hex(release.archive)));
    EXPECT_EQ(rig.guides.front(), command);
    EXPECT_EQ(rig.call(QStringLiteral("show")), true);
    EXPECT_EQ(rig.lastPhase(), "ready");

    // Null stands for whatever is staged. The second guide has to equal the first, which holds
    // only if the first install left the files and the state alone.
    EXPECT_EQ(rig.call(QStringLiteral("install"), Json{{"version", nullptr}}), true);
    EXPECT_EQ(rig.guides, (std::vector<QString>{command, command}));
    EXPECT_EQ(rig.stagedFiles(), (std::vector<std::string>{release.name, release.name + ".sig"}));
}

TEST_F(UpdatesChannelHandlerTest, InstallRefusesAnArchiveThatReachesOutside) {
    using Kind = test::ArchiveEntry::Kind;
    // In the first row "bin/../../etc/cron.d/x" enters bin, steps back to the root of the archive
    // and then out of it. In the second the name stays inside, but the link points to a path
    // outside.
    const struct {
        const char* name;
        std::vector<test::ArchiveEntry> entries;
    } cases[] = {
        {"a step up", {{"bin/../../etc/cron.d/x", Kind::file, "* * * * * root sh", 0644}}},
        {"a link", {{"lib/", Kind::folder, {}, 0755}, {"lib/libquil-app.so", Kind::symlink, "/tmp/x.so", 0777}}},
    };
    for (const auto& row : cases) {
        // The archive is published with a valid signature, so the download's checks pass and the
        // refusal has to come from looking at the entries when the install is asked for.
        release.archive = test::makeArchive(row.entries);
        rig.publish(release);
        offer();
        ASSERT_EQ(downloadToTheEnd(), "ready") << row.name << ": signed as an update, it downloads";
        EXPECT_EQ(rig.call(QStringLiteral("install"), Json{{"version", nullptr}}), false) << row.name;
        EXPECT_EQ(rig.lastPhase(), "error") << row.name;
        EXPECT_EQ(failureCode(), "integrity") << row.name;
        // A refused archive is removed. That also lets the next row get its offer, since a staged
        // update would keep the check at ready.
        EXPECT_EQ(rig.stagedFiles(), std::vector<std::string>{}) << row.name;
        EXPECT_TRUE(rig.guides.empty());
    }
}

TEST_F(UpdatesChannelHandlerTest, AStagedArchiveChangedSinceItsDownloadIsRefused) {
    offer();
    ASSERT_EQ(downloadToTheEnd(), "ready");
    // Opening for both reading and writing keeps the content; opening for writing alone would
    // empty the file.
    std::fstream staged(rig.stagingFolder() / release.name, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites one byte in place, so the length stays right and only the content can give the
    // change away.
    staged.seekp(10);
    staged.put('\x7f');
    // Closing flushes the byte to the file. Without it the install could still read the archive
    // unchanged.
    staged.close();
    EXPECT_EQ(rig.call(QStringLiteral("install"), Json{{"version", nullptr}}), false);
    EXPECT_EQ(failureCode(), "integrity");
    EXPECT_EQ(rig.stagedFiles(), std::vector<std::string>{});
}

// Quitting keeps a download; the next run checks it again as a download is checked and offers it
// ready, without fetching it again, while the feed still offers that version.
TEST_F(UpdatesChannelHandlerTest, TheNextRunOffersTheDownloadItFindsReady) {
    // Calls the handler it is given, because this test runs two of its own in turn over the same
    // settings and staging folder.
    const auto call = [](UpdatesChannelHandler& run, const char* method, Json arguments = nullptr) {
        return test::runTask(run.handle(MethodCall{QString::fromLatin1(method), std::move(arguments)}));
    };
    const auto archivePath = UpdateFeedRig::folder() + release.name;
    auto first = std::make_unique<UpdatesChannelHandler>(rig.host, rig.settings());
    ASSERT_EQ(call(*first, "configure", configureWith(rig.appcastLink())), true);
    ASSERT_EQ(call(*first, "check", kManual), true);
    ASSERT_EQ(call(*first, "download", Json{{"version", release.version}}), true);
    // The download has to be complete before the handler goes, otherwise the next run would find a
    // transfer cut short instead of a finished download.
    rig.waitForPhase("ready");
    first.reset();
    EXPECT_EQ(rig.stagedFiles(), (std::vector<std::string>{release.name, release.name + ".sig"}));

    const auto next = std::make_unique<UpdatesChannelHandler>(rig.host, rig.settings());
    ASSERT_EQ(call(*next, "configure", configureWith(rig.appcastLink())), true);
    // The feed fails on the new handler's first check, before it can know whether the staged
    // version is still offered.
    rig.origin.script(UpdateFeedRig::folder() + "macos-appcast.xml", ScriptedReply::withStatus(503));
    EXPECT_EQ(call(*next, "check", kManual), false);
    EXPECT_EQ(rig.stagedFiles(), (std::vector<std::string>{release.name, release.name + ".sig"}))
        << "a check that learnt nothing removes nothing";

    rig.publish(release);
    const auto before = rig.statuses().size();
    EXPECT_EQ(call(*next, "check", kAutomatic), true);
    // Kept in one variable so that both ends of the slice below belong to the same vector.
    const auto statuses = rig.statuses();
    // Ready follows the check directly: no available status and no downloading in between.
    EXPECT_EQ(phasesOf({statuses.begin() + static_cast<std::ptrdiff_t>(before), statuses.end()}),
              (std::vector<std::string>{"preparing/checking", "ready"}));
    EXPECT_EQ(statuses.back(), (Json{{"phase", "ready"},
                                     {"version", "1.5.0"},
                                     {"notes", release.notes},
                                     {"bytes", release.archive.size()}}));
    EXPECT_EQ(rig.origin.hits(archivePath), 1) << "downloaded once, by the first run";
    EXPECT_EQ(call(*next, "install", Json{{"version", "1.5.0"}}), true);
    ASSERT_EQ(rig.guides.size(), 1u);
    EXPECT_TRUE(rig.guides.front().contains(QString::fromStdString((rig.stagingFolder() / release.name).string())));
}

// What the next run finds and does not offer goes: a download that fails the checks a download
// passes, one of another version than the feed offers, one not above the installed build, and a
// transfer that a quit cut short. A fresh download follows when the user asks.
TEST_F(UpdatesChannelHandlerTest, TheNextRunRemovesADownloadItCannotOffer) {
    configure();
    const std::string signature = rig.signatureOf(release.archive, UpdateFeedRig::kTeam, release.identifier);
    // Writes a file straight into the staging folder, as an earlier run would have left it.
    // Creating a folder that already exists does nothing, so it can be called once for each file.
    const auto leave = [this](const std::string& name, const std::string& bytes) {
        fs::create_directories(rig.stagingFolder());
        std::ofstream(rig.stagingFolder() / name, std::ios::binary) << bytes;
    };
    const auto leaveRelease = [&](const std::string& archive, const std::string& sig) {
        leave(release.name, archive);
        leave(release.name + ".sig", sig);
    };
    std::string changed = release.archive;
    // The signature above was made over the unchanged bytes, so it no longer fits; the length
    // still does.
    changed[100] ^= 1;
    UpdateFeedRig::Release older = release;
    // Only version and file name differ. The bytes and the signature left with them are sound, so
    // it has to be the version that rules this download out.
    older.version = "1.4.9";
    older.name = "quilvpn-1.4.9-linux-testarch.tar.gz";
    UpdateFeedRig::Release installed = release;
    installed.build = UpdateFeedRig::kInstalledBuild;
    // Where the feed offers the release, the leftovers go and the phase is available. In the last
    // row the leftover is sound but nothing is offered, so it goes as well and the phase is idle.
    const struct {
        const char* name;
        std::function<void()> leaveBehind;
        UpdateFeedRig::Release published;
        const char* phase;
    } cases[] = {
        {"a changed byte", [&] { leaveRelease(changed, signature); }, release, "available"},
        {"signed by another team",
         [&] { leaveRelease(release.archive, rig.signatureOf(release.archive, "OTHERTEAM1", release.identifier)); },
         release, "available"},
        {"no signature", [&] { leave(release.name, release.archive); }, release, "available"},
        {"an older version", [&] { leave(older.name, older.archive); leave(older.name + ".sig", signature); }, release,
         "available"},
        {"a transfer cut short", [&] { leave(release.name + ".part", release.archive.substr(0, 100)); }, release,
         "available"},
        {"no release above the installed build", [&] { leaveRelease(release.archive, signature); }, installed, "idle"},
    };
    // The same handler runs through the rows, so leftovers are dealt with at each of these checks
    // and not just at a handler's first one.
    for (const auto& row : cases) {
        rig.publish(row.published);
        row.leaveBehind();
        EXPECT_EQ(rig.call(QStringLiteral("check"), kAutomatic), true) << row.name;
        EXPECT_EQ(rig.lastPhase(), row.phase) << row.name;
        EXPECT_EQ(rig.stagedFiles(), std::vector<std::string>{}) << row.name;
    }
    rig.publish(release);
    leave(release.name, "left by an earlier run");
    ASSERT_EQ(rig.call(QStringLiteral("check"), kManual), true);
    EXPECT_EQ(downloadToTheEnd(), "ready");
    // One hit for the whole test: the checks above removed files without fetching the archive, and
    // the download just made did not reuse the leftover.
    EXPECT_EQ(rig.origin.hits(UpdateFeedRig::folder() + release.name), 1);
}

TEST(UpdatesChannelHandlerFailureTest, EachFailureHasItsCode) {
    // The parameter keeps the concrete type of the error, so the exception pointer holds that type
    // and not a base class sliced from it.
    const auto code = [](auto error) { return UpdatesChannelHandler::failureOf(std::make_exception_ptr(error)); };
    EXPECT_EQ(code(HostLookupException(QStringLiteral("no name"), std::nullopt)), Failure::offline);
    // One exception class gives two codes, by its errno: an unreachable network or host counts as
    // offline, while a refused connection shows that something answered and counts as network.
    EXPECT_EQ(code(SocketException(QStringLiteral("no route"), ENETUNREACH)), Failure::offline);
    EXPECT_EQ(code(SocketException(QStringLiteral("no route"), EHOSTUNREACH)), Failure::offline);
    EXPECT_EQ(code(SocketException(QStringLiteral("refused"), ECONNREFUSED)), Failure::network);
    EXPECT_EQ(code(TimeoutException(QStringLiteral("slow"))), Failure::timeout);
    EXPECT_EQ(code(HandshakeException(QStringLiteral("bad certificate"))), Failure::tls);
    EXPECT_EQ(code(HttpException(HttpFailure::badStatus, QStringLiteral("503"), 503)), Failure::http);
    // The kind of the HTTP failure decides: a body over the limit is treated as bad content, as
    // the oversized appcast is above, and not as a server error.
    EXPECT_EQ(code(HttpException(HttpFailure::bodyTooLarge, QStringLiteral("long"))), Failure::integrity);
    EXPECT_EQ(code(HttpException(HttpFailure::protocol, QStringLiteral("garbled"))), Failure::network);
    EXPECT_EQ(code(FormatException(QStringLiteral("no appcast"))), Failure::integrity);
}

TEST(UpdatesChannelHandlerCommandTest, PathsAreQuotedForTheShell) {
    const std::string digest(64, 'a');
    // A quote cannot be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and opens it again: o'neil becomes 'o'\''neil'. The size and the hex digest
    // hold nothing a shell would interpret and stay unquoted.
    EXPECT_EQ(UpdatesChannelHandler::installCommand("/opt/o'neil", "/home/o'neil/u.tar.gz", 12, digest),
              QStringLiteral("'/opt/o'\\''neil/libexec/quilvpn-install-update' '/home/o'\\''neil/u.tar.gz' 12 ") +
                  QString::fromStdString(digest));
    EXPECT_TRUE(UpdatesChannelHandler::platformOfThisMachine().startsWith(QStringLiteral("linux-")));
}

// The app's bridge over the real updater: what the update page sees from a check to the install.
TEST(UpdatesEndToEndTest, CheckDownloadVerifyAndInstallThroughTheBridge) {
    UpdateFeedRig rig;
    UpdateFeedRig::Release release;
    release.archive = test::soundArchive(512 * 1024);
    rig.publish(release);
    ScriptedReply stalled = ScriptedReply::ok(release.archive);
    stalled.stallAfter = release.archive.size() / 2;
    // Scripted after publishing, so that the held transfer replaces the complete archive for this
    // path.
    rig.origin.script(UpdateFeedRig::folder() + release.name, stalled);
    const auto bridge = rig.bridge();
    MacAppUpdates& updates = *bridge;
    // The bridge's getters give only the present state, so the listener takes a copy at each
    // change; a passing stage such as verifying would be missed otherwise.
    struct Seen {
        DesktopUpdatePhase phase;
        std::optional<UpdateTransferStage> stage;
        std::optional<double> progress;
    };
    std::vector<Seen> seen;
    const Subscription listening =
        updates.addListener([&] { seen.push_back({updates.phase(), updates.stage(), updates.progress()}); });
    const auto sawPhase = [&seen](DesktopUpdatePhase phase) {
        return std::any_of(seen.begin(), seen.end(), [phase](const Seen& s) { return s.phase == phase; });
    };

    EXPECT_TRUE(test::runTask(updates.check(UpdateCheckKind::manual)));
    EXPECT_EQ(updates.phase(), DesktopUpdatePhase::available);
    EXPECT_EQ(updates.version(), QStringLiteral("1.5.0"));
    EXPECT_EQ(updates.bytes(), static_cast<std::int64_t>(release.archive.size()));
    EXPECT_EQ(updates.notes(), QString::fromStdString(release.notes));

    // The same action does what the phase calls for: here, with a release available, it downloads;
    // further down, at ready, it installs.
    EXPECT_TRUE(test::runTask(updates.performAction()));
    // The server stops at half, so progress settles near 0.5. The bounds 0.4 and 0.6 leave room
    // for how it is counted and still show that the transfer is neither stuck at the start nor
    // finished.
    test::waitUntil([&] { return updates.progress().value_or(0.0) >= 0.4; });
    EXPECT_EQ(updates.phase(), DesktopUpdatePhase::downloading);
    EXPECT_LT(*updates.progress(), 0.6) << "half the archive is held back";
    rig.origin.release();
    test::waitUntil([&] { return updates.phase() == DesktopUpdatePhase::ready; });
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Seen& s) {
        return s.phase == DesktopUpdatePhase::preparing && s.stage == UpdateTransferStage::verifying;
    }));

    EXPECT_TRUE(test::runTask(updates.performAction()));
    ASSERT_EQ(rig.guides.size(), 1u);
    EXPECT_TRUE(rig.guides.front().contains(QString::fromStdString(release.name)));
    test::FakeClock::drain();
    EXPECT_EQ(updates.phase(), DesktopUpdatePhase::ready);
    // Looks through the recorded changes, since a brief installing phase would already be gone
    // from the present state.
    EXPECT_FALSE(sawPhase(DesktopUpdatePhase::installing)) << "the user installs, not the app";
    updates.dispose();
}

}  // namespace
}  // namespace quil::host
