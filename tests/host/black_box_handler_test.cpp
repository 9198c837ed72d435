#include "host/black_box_handler.h"

#include "app/core/platform/method_channel.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "app/quil/data/black_box_io.h"
#include "host/native_host.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_notification_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

namespace quil::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const QString kChannel = QString::fromLatin1(BlackBoxHandler::kChannel);
// Both tokens are 43 characters long. The test of damaged files shows that a stored token such as
// "short" is not accepted.
const std::string kToken = "GrantTokenGrantTokenGrantTokenGrantToken_-1";
const std::string kOtherToken = "OtherTokenOtherTokenOtherTokenOtherToken-_2";
const std::string kBuild = "1.4.0+88";
// An id is 64 lower-case hexadecimal digits and a secret 43 characters. The refusal test below
// breaks these forms one at a time.
const std::string kDevice = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kSecret = "HandedSecretHandedSecretHandedSecretHanded_";

BlackBoxSession grantFor(const std::string& build, const std::string& token = kToken) {
    return BlackBoxSession(QString::fromStdString(token), QString::fromStdString(build));
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The mode is set explicitly after writing, so the umask of the test run does not decide it. The
// default is 0600, because an identity file that others can read is refused.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                               fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

// Two grants of the same build but different tokens look alike here, so the tests queue each grant
// under a build of its own.
std::vector<std::string> buildsOf(const std::vector<BlackBoxSession>& grants) {
    std::vector<std::string> builds;
    for (const auto& grant : grants) {
        builds.push_back(grant.build().toStdString());
    }
    return builds;
}

// The real handler in a NativeHost, its folder in a temporary one, reached through the app's own
// NativeBlackBox. When a test ends, no log line holds a token, the device secret or a report text.
class BlackBoxHandlerTest : public ::testing::Test {
protected:
    // A virtual call made while the base is being constructed stays in the base, so this make()
    // uses the plain setup() even for the notification fixture. That one has to call make() again
    // once its bus and service exist.
    BlackBoxHandlerTest() { make(); }

    void TearDown() override {
        for (const auto& record : log.records()) {
            const QString text = record.message + (record.error ? record.error->toString() : QString());
            for (const std::string& secret : secrets()) {
                EXPECT_FALSE(text.contains(QString::fromStdString(secret))) << text.toStdString();
            }
        }
    }

    // The handler draws its device secret at random, so it cannot be listed in advance: identity()
    // adds each secret it is answered to m_madeSecrets.
    virtual std::vector<std::string> secrets() const {
        std::vector<std::string> all{kToken, kOtherToken, kSecret};
        all.insert(all.end(), m_madeSecrets.begin(), m_madeSecrets.end());
        return all;
    }

    fs::path root() const { return fs::path(m_dir.path().toStdString()); }
    fs::path folder() const { return root() / "support" / "black-box"; }

    // identityFile is copied at this moment, so a test that sets it has to call make() afterwards
    // for it to count.
    virtual BlackBoxHandler::Setup setup() {
        return BlackBoxHandler::Setup{.folder = folder(), .identityFile = identityFile, .scheduler = &clock};
    }
    // A new program run: a new native side over the same folder.
    void make() {
        // The old handler ends before the new one is built, so two runs do not work on the folder
        // at the same time.
        host.reset();
        host = std::make_unique<NativeHost>();
        host->addHandler(std::make_unique<BlackBoxHandler>(*host, setup()));
    }

    template <typename T>
    static T settle(QCoro::Task<T> task) {
        return test::settle(std::move(task));
    }
    Json call(const QString& method, Json arguments = nullptr) {
        return settle(MethodChannel(kChannel, *host, clock).invoke(method, std::move(arguments)));
    }
    // The object is tied to the host of the moment. After make() a test has to take a new one, as
    // the grant test does with its store variable.
    NativeBlackBox bridge() { return NativeBlackBox(MethodChannel(kChannel, *host, clock)); }
    Json identity() {
        Json answer = settle(bridge().deviceIdentity());
        m_madeSecrets.push_back(answer.at("secret").get<std::string>());
        return answer;
    }
    std::vector<std::string> queued() { return buildsOf(settle(bridge().pendingRevocations())); }

    // The order of these members matters: host comes after log, folder and clock and is destroyed
    // before them, while the handler holds a pointer to the clock from setup().
    test::LogCapture log;
    QTemporaryDir m_dir;
    test::FakeClock clock;
    std::optional<fs::path> identityFile;
    std::unique_ptr<NativeHost> host;
    std::vector<std::string> m_madeSecrets;
};

TEST_F(BlackBoxHandlerTest, GrantsAreKeptRetiredQueuedAndAcknowledgedInOrder) {
    NativeBlackBox store = bridge();
    EXPECT_EQ(settle(store.load()), std::nullopt);
    EXPECT_EQ(queued(), std::vector<std::string>{});

    settle(store.save(grantFor("1.0")));
    settle(store.save(grantFor("1.1")));
    EXPECT_EQ(settle(store.load()), grantFor("1.1")) << "the grant most recently saved";

    // Retiring puts the grant in the queue and clears the stored grant if it is the same one. Here
    // 1.0 is queued while 1.1 stays stored.
    settle(store.retire(grantFor("1.0")));
    EXPECT_EQ(settle(store.load()), grantFor("1.1")) << "retiring another grant leaves the stored one";
    settle(store.retire(grantFor("1.1")));
    EXPECT_EQ(settle(store.load()), std::nullopt);
    settle(store.retire(grantFor("1.1")));
    // This grant was never saved, yet it is queued like the others: retiring does not depend on
    // what is stored.
    settle(store.retire(grantFor("1.2", kOtherToken)));
    EXPECT_EQ(queued(), (std::vector<std::string>{"1.0", "1.1", "1.2"})) << "in order, a grant retired twice once";

    settle(store.acknowledgeRevocation(grantFor("1.1")));
    // The same build with another token is a different grant, so this acknowledgement matches
    // nothing and removes nothing.
    settle(store.acknowledgeRevocation(grantFor("1.1", kOtherToken)));
    EXPECT_EQ(queued(), (std::vector<std::string>{"1.0", "1.2"})) << "only the grant acknowledged leaves";

    settle(store.save(grantFor("2.0")));
    make();
    store = bridge();
    EXPECT_EQ(settle(store.load()), grantFor("2.0")) << "kept across runs";
    EXPECT_EQ(queued(), (std::vector<std::string>{"1.0", "1.2"}));
}

TEST_F(BlackBoxHandlerTest, TheDeviceIdentityIsMadeOnceAndKept) {
    const Json first = identity();
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(identity(), first);
    make();
    EXPECT_EQ(identity(), first) << "the same identity in the next run";

    // Saving and retiring brings the revocation queue's file into being. Retiring also clears the
    // grant, so another is saved below before the mode of its file is read.
    settle(bridge().save(grantFor("1.0")));
    settle(bridge().retire(grantFor("1.0")));
    EXPECT_EQ(modeOf(folder()), 0700u);
    for (const char* file : {BlackBoxHandler::kIdentityFile, BlackBoxHandler::kRevocationsFile}) {
        EXPECT_EQ(modeOf(folder() / file), 0600u) << file;
    }
    settle(bridge().save(grantFor("1.1")));
    EXPECT_EQ(modeOf(folder() / BlackBoxHandler::kGrantFile), 0600u);

    // Another installation draws another identity.
    const Json mine = first;
    // Removing the folder and making it again at the same path leaves a place without any files.
    // The new run then has no stored identity to find, and a different answer cannot come from a
    // different path.
    m_dir.remove();
    ASSERT_TRUE(QDir().mkpath(m_dir.path()));
    make();
    const Json other = identity();
    EXPECT_NE(other.at("id"), mine.at("id"));
    EXPECT_NE(other.at("secret"), mine.at("secret"));
}

TEST_F(BlackBoxHandlerTest, AnIdentityHandedInIsAnsweredAsGiven) {
    const fs::path handed = root() / "console-device.json";
    writeFile(handed, Json{{"id", kDevice}, {"secret", kSecret}}.dump());
    identityFile = handed;
    make();
    EXPECT_EQ(identity(), (Json{{"id", kDevice}, {"secret", kSecret}}));
    // The running handler has to answer from what it read at its start, since the file is gone by
    // the next call.
    fs::remove(handed);
    EXPECT_EQ(identity().at("id"), kDevice) << "read once, when the native side starts";
    EXPECT_FALSE(fs::exists(folder() / BlackBoxHandler::kIdentityFile)) << "the device's own identity untouched";
}

TEST_F(BlackBoxHandlerTest, TheProgramTakesTheIdentityItsVariableNames) {
    const fs::path handed = root() / "console-device.json";
    writeFile(handed, Json{{"id", kDevice}, {"secret", kSecret}}.dump());
    // The variable is set just around forApp, which therefore has to read it before returning.
    // Clearing it afterwards keeps it from reaching other tests in the same process.
    ASSERT_TRUE(qputenv(BlackBoxHandler::kIdentityVariable, QByteArray::fromStdString(handed.string())));
    host = std::make_unique<NativeHost>();
    host->addHandler(BlackBoxHandler::forApp(*host, folder()));
    qunsetenv(BlackBoxHandler::kIdentityVariable);
    EXPECT_EQ(identity().at("id"), kDevice);
}

TEST_F(BlackBoxHandlerTest, AnIdentityThatCannotBeUsedIsRefused) {
    const fs::path handed = root() / "console-device.json";
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        fs::perms mode;
    };
    const auto owner = fs::perms::owner_read | fs::perms::owner_write;
    const Json valid = {{"id", kDevice}, {"secret", kSecret}};
    // Each row departs from a usable file in one respect, and everything else about it stays
    // valid. The short secret, for example, is 42 characters instead of 43, with a correct id and
    // mode 0600.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, owner},
        {"readable by others", valid.dump(), owner | fs::perms::group_read | fs::perms::others_read},
        {"not JSON", "{\"id\": ", owner},
        {"an upper-case id", Json{{"id", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"},
                                  {"secret", kSecret}}.dump(), owner},
        {"a short secret", Json{{"id", kDevice}, {"secret", kSecret.substr(1)}}.dump(), owner},
    };
    // Lines are counted because the log grows over the rows; merely finding the text would be
    // satisfied by the refusal of an earlier row.
    const auto refusals = [this] {
        return std::ranges::count_if(log.lines(), [](const QString& line) {
            return line.contains(QStringLiteral("QUIL_CONSOLE_DEVICE_FILE names"));
        });
    };
    identityFile = handed;
    for (const Case& row : cases) {
        // Clears what the previous row left, which is also what makes the row without a text a
        // missing file.
        fs::remove(handed);
        if (row.text) {
            writeFile(handed, *row.text, row.mode);
        }
        const auto before = refusals();
        make();
        // A bad file costs one log line per start and does not stop the start: the handler then
        // answers with an identity of its own.
        EXPECT_EQ(refusals(), before + 1) << row.name;
        const Json answered = identity();
        EXPECT_NE(answered.at("id"), kDevice) << row.name;
        EXPECT_TRUE(fs::exists(folder() / BlackBoxHandler::kIdentityFile)) << row.name << ": the device's own";
    }
}

TEST_F(BlackBoxHandlerTest, AFullQueueDropsItsOldest) {
    // These are 33 grants, 1.0 to 1.32, one more than the queue holds. The last one pushes out
    // 1.0, which leaves 1.1 in front and 1.32 at the back. The log line names the dropped grant by
    // its build, and TearDown checks that its token is not logged.
    for (int i = 0; i < 33; ++i) {
        settle(bridge().retire(grantFor("1." + std::to_string(i))));
    }
    const std::vector<std::string> kept = queued();
    ASSERT_EQ(kept.size(), 32u) << "the app reads a queue of at most 32";
    EXPECT_EQ(kept.front(), "1.1");
    EXPECT_EQ(kept.back(), "1.32");
    EXPECT_TRUE(log.contains(QStringLiteral("its oldest grant (BlackBoxSession(build: 1.0)) is dropped")));
}

TEST_F(BlackBoxHandlerTest, AFileThatCannotBeReadStartsAnew) {
    // All three files get good content first, so that damage to one can be told apart from an
    // effect on the others.
    settle(bridge().save(grantFor("1.0")));
    settle(bridge().retire(grantFor("0.9")));
    const Json identityBefore = identity();

    // What each damaged file reads as; the other files keep theirs.
    using State = std::tuple<std::optional<BlackBoxSession>, std::vector<std::string>, bool>;
    // The parts are the stored grant, the builds in the queue, and whether the identity is still
    // the one from before the damage.
    const State grantLost{std::nullopt, {"0.9"}, true};
    const State queueLost{grantFor("1.0"), {}, true};
    const State identityLost{grantFor("1.0"), {"0.9"}, false};
    struct Case {
        const char* file;
        std::string text;
        State expected;
    };
    // Some texts are broken JSON and some parse but hold the wrong thing, such as a token that is
    // too short or numbers in place of grants. The identity row has to come last: it replaces the
    // identity for good, and each row before it expects the original one.
    const std::vector<Case> cases = {
        {BlackBoxHandler::kGrantFile, "{\"token\": \"" + kToken + "\", \"build\": ", grantLost},
        {BlackBoxHandler::kGrantFile, Json{{"token", "short"}, {"build", "1.0"}}.dump(), grantLost},
        {BlackBoxHandler::kRevocationsFile, "[1, 2]", queueLost},
        {BlackBoxHandler::kRevocationsFile, std::string(70'000, '['), queueLost},
        {BlackBoxHandler::kIdentityFile, "\x01\x02", identityLost},
    };
    const auto setAside = [this] {
        return std::ranges::count_if(log.lines(), [](const QString& line) { return line.contains("set aside as"); });
    };
    for (const Case& row : cases) {
        const std::string file = row.file;
        // The damage is done behind the back of the running handler, and the make() that follows
        // is what has to cope with it.
        writeFile(folder() / file, row.text);
        const auto warned = setAside();
        make();
        // A braced list is evaluated from left to right, so the grant, the queue and the identity
        // are read in that order.
        const State read{settle(bridge().load()), queued(), identity() == identityBefore};
        EXPECT_EQ(read, row.expected) << file;
        EXPECT_TRUE(fs::exists(folder() / (file + ".unreadable"))) << file;
        EXPECT_EQ(setAside(), warned + 1) << file;
        // Two of the files are damaged twice. A copy left by the first time would satisfy the
        // existence check of the second.
        fs::remove(folder() / (file + ".unreadable"));

        if (file == BlackBoxHandler::kIdentityFile) {
            const Json made = identity();
            make();
            EXPECT_EQ(identity(), made) << "the identity made in its place is kept";
        }
        // Restores what a row may have lost. Where 0.9 is still queued, retiring it again adds no
        // second entry, so the next row starts from the same state in either case.
        settle(bridge().save(grantFor("1.0")));
        settle(bridge().retire(grantFor("0.9")));
    }
}

TEST_F(BlackBoxHandlerTest, RefusesWhatIsNoGrant) {
    // No value at all, a bare string, a build in the wrong form and a missing build. All four
    // methods that take a grant have to refuse each of them in the same way.
    for (const Json& argument : {Json(), Json("grant"), Json{{"token", kToken}, {"build", "v1"}}, Json{{"token", kToken}}}) {
        for (const char* method : {"save", "retire", "acknowledgeRevocation", "enableNotifications"}) {
            try {
                call(QString::fromLatin1(method), argument);
                ADD_FAILURE() << method << " took " << argument.dump();
            } catch (const PlatformException& error) {
                EXPECT_EQ(error.code(), QStringLiteral("INVALID_ARGS")) << method;
            }
        }
    }
    EXPECT_FALSE(fs::exists(folder())) << "nothing written";
    EXPECT_THROW(call(QStringLiteral("forget")), MissingHandlerException);
    // With no request to open waiting, the answer is false and not null.
    EXPECT_EQ(call(QStringLiteral("takePendingOpen")), Json(false));
}

TEST_F(BlackBoxHandlerTest, AFolderThatCannotBeWrittenFailsTheCall) {
    // A plain file takes the place of the parent folder, so the handler's own folder cannot be
    // created below it.
    writeFile(root() / "support", "a file where the folder belongs");
    try {
        settle(bridge().save(grantFor("1.0")));
        ADD_FAILURE() << "saved";
    } catch (const PlatformException& error) {
        EXPECT_EQ(error.code(), QStringLiteral("STORE_FAILED"));
    }
    // An identity that cannot be stored is not answered either, since the next run would draw a
    // different one.
    EXPECT_THROW(identity(), PlatformException);
}

TEST_F(BlackBoxHandlerTest, WithoutASessionBusNotificationsStayOff) {
    // This fixture's setup() names no bus. Enabling then answers false instead of failing and
    // leaves no settings file, and disabling afterwards still completes.
    EXPECT_FALSE(settle(bridge().enable(grantFor("1.0"), BlackBoxPermission::request)));
    EXPECT_FALSE(fs::exists(folder() / BlackBoxHandler::kNotificationsFile));
    settle(bridge().disable());
}

// A report as the console lists it.
Json reportJson(const std::string& id, const std::string& title) {
    return {{"id", id},       {"received_at", "2026-03-01T07:00:00Z"}, {"title", title}, {"description", ""},
            {"platform", "macos"}, {"app_version", kBuild},            {"kind", "error"}};
}

// A single page: the null cursor says that nothing follows, so one check costs one request. The
// tests that count requests rely on this.
test::ScriptedReply listing(const std::vector<Json>& reports) {
    test::ScriptedReply reply = test::ScriptedReply::ok(Json{{"reports", reports}, {"next_cursor", nullptr}}.dump());
    reply.contentType = "application/json";
    return reply;
}

const std::string kOldId = "e:" + std::string(32, 'a');
const std::string kNewId = "e:" + std::string(32, 'b');
const std::string kNewerId = "f:" + std::string(12, 'c');
// The titles also serve as secrets, so TearDown fails if a report's text reaches the log. The
// second one carries an angle bracket, quotes and an ampersand for the escaping check.
const std::string kOldTitle = "Старое обращение";
const std::string kNewTitle = "Нет связи <a href=\"https://example.com\">&";
const std::string kNewerTitle = "Медленно открываются сайты";
const std::string kReports = "/support/black-box/v1/reports";

// The handler on a private session bus with a notification service, reading a loopback TLS
// console origin under the service's name.
class BlackBoxNotificationTest : public BlackBoxHandlerTest {
protected:
    void SetUp() override {
        QString whyNot;
        bus = test::PrivateSessionBus::start(whyNot);
        if (!bus) {
            // Skipping here leaves out the test body, but TearDown still runs, with neither a bus
            // nor a service.
            GTEST_SKIP() << whyNot.toStdString();
        }
    }
    void TearDown() override {
        if (service) {
            roundTrip();  // the handler has taken the service's last answers
        }
        // host belongs to the base class and would otherwise outlive this class's bus, origin and
        // service. It ends here while they still exist, and the log is searched after that, so
        // lines written during its shutdown are covered too.
        host.reset();
        service.reset();
        BlackBoxHandlerTest::TearDown();
    }

    // One call and its answer over the handler's own connection: whatever reached that
    // connection before has been handled.
    void roundTrip() {
        // Looks up the existing connection by name; the counter still holds the number that
        // setup() gave the latest handler. Messages on one connection arrive in order, so the
        // answer to this call comes after the signals delivered before it.
        const QDBusConnection handlerBus(QStringLiteral("handler-%1").arg(connections));
        const QDBusPendingCall pending = handlerBus.asyncCall(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetServerInformation")));
        test::waitUntil([&] { return pending.isFinished(); });
        test::FakeClock::drain();
    }

    std::vector<std::string> secrets() const override {
        auto all = BlackBoxHandlerTest::secrets();
        all.insert(all.end(), {kOldTitle, kNewTitle, kNewerTitle});
        return all;
    }

    BlackBoxHandler::Setup setup() override {
        BlackBoxHandler::Setup made = BlackBoxHandlerTest::setup();
        if (bus) {
            // Qt keeps bus connections by name, so each run gets a new number and does not share
            // the connection of the run before.
            made.bus = bus->connect(QStringLiteral("handler-%1").arg(++connections));
        }
        made.reports = [this]() -> std::unique_ptr<FilteredBlackBoxBackend> {
            // The console's name is resolved to the loopback address and the origin's own
            // authority is accepted, so the client connects by name and still checks the
            // certificate.
            HttpClientFactory clients = [this]() {
                return std::make_unique<HttpClient>(HttpClientOptions{
                    .resolve = {QStringLiteral("console.test:%1:127.0.0.1").arg(origin.port())},
                    .extraCaPem = origin.caPem(),
                    .clock = &clock,
                    .scheduler = &clock});
            };
            BlackBoxDeviceIdentitySource none = []() -> QCoro::Task<Json> { co_return Json(); };
            return std::make_unique<HttpBlackBoxBackend>(
                QStringLiteral("https://console.test:%1/support/black-box/v1/").arg(origin.port()), std::move(none),
                std::move(clients), clock);
        };
        return made;
    }

    // A notification service on the bus, and a native side that knows it.
    void startService(QStringList capabilities = {QStringLiteral("body"), QStringLiteral("actions"),
                                                  QStringLiteral("body-markup")}) {
        // The service has to be on the bus before make(), so that the new native side finds it. By
        // default it claims to understand markup in bodies, which is why report text has to be
        // escaped.
        service = std::make_unique<test::FakeNotificationService>(bus->connect(QStringLiteral("service")),
                                                                  std::move(capabilities));
        ASSERT_TRUE(service->registered());
        make();
    }

    bool enable(const BlackBoxSession& grant = grantFor(kBuild)) {
        // Waits with runTask where the base fixture would settle, because the answers come over a
        // real bus and not from the drained clock.
        return test::runTask(bridge().enable(grant, BlackBoxPermission::request));
    }
    // Reads the handler's file directly. The file exists while notifications are on, so an empty
    // result means that they are off.
    std::optional<Json> setting() const {
        std::ifstream file(folder() / BlackBoxHandler::kNotificationsFile);
        if (!file) {
            return std::nullopt;
        }
        return Json::parse(file);
    }
    // Waits until the check under way has listed the console's reports.
    void waitForListed(std::size_t reports) {
        // Until the first listing is recorded, "seen" need not be an array. The type check lets
        // waitForListed(0) tell a console that listed nothing from one that has not answered yet.
        test::waitUntil([&] {
            const auto kept = setting();
            return kept && kept->at("seen").is_array() && kept->at("seen").size() == reports;
        });
    }
    // This makes one check due, but its request still travels over the loopback, so a test that
    // expects a result has to wait for it after the tick.
    void tick() { clock.advance(BlackBoxHandler::kReportCheckInterval); }

    std::unique_ptr<test::PrivateSessionBus> bus;
    int connections = 0;
    test::TestOrigin origin{test::TestOrigin::Transport::tls, {"console.test"}};
    std::unique_ptr<test::FakeNotificationService> service;
};

TEST_F(BlackBoxNotificationTest, EachNewReportRaisesOneNotification) {
    // The first listing is fetched on enabling and sets the baseline; the next two answer one tick
    // each. Each adds one report and repeats the old ones, so one notification per tick is right.
    origin.script(kReports, {listing({reportJson(kOldId, kOldTitle)}),
                             listing({reportJson(kNewId, kNewTitle), reportJson(kOldId, kOldTitle)}),
                             listing({reportJson(kNewerId, kNewerTitle), reportJson(kNewId, kNewTitle),
                                      reportJson(kOldId, kOldTitle)})});
    startService();
    ASSERT_TRUE(enable());
    // Ticking before the baseline is recorded would leave it open which reports count as old.
    waitForListed(1);
    EXPECT_TRUE(service->shown().empty()) << "what the console listed when notifications came on is not news";

    tick();
    test::waitUntil([&] { return service->shown().size() == 1; });
    const auto& shown = service->shown().front();
    EXPECT_EQ(shown.appName, QStringLiteral("Quil VPN"));
    EXPECT_EQ(shown.summary, QStringLiteral("Чёрный ящик: новое обращение"));
    EXPECT_EQ(shown.body, QStringLiteral("Нет связи &lt;a href=&quot;https://example.com&quot;&gt;&amp;"))
        << "a report's text never becomes markup";
    EXPECT_TRUE(shown.actions.contains(QStringLiteral("default")));

    tick();
    test::waitUntil([&] { return service->shown().size() == 2; });
    EXPECT_EQ(service->shown().back().body, QString::fromStdString(kNewerTitle)) << "the earlier report not again";

    const auto requests = origin.requests();
    // One request for the baseline and one for each tick.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("authorization"), "Bearer " + kToken);
        EXPECT_EQ(request.header("X-Quil-Build"), kBuild);
    }
}

TEST_F(BlackBoxNotificationTest, ActivatingOneOpensTheConsole) {
    const Json first = reportJson(kOldId, kOldTitle);
    const Json second = reportJson(kNewId, kNewTitle);
    const Json third = reportJson(kNewerId, kNewerTitle);
    origin.script(kReports, {listing({}), listing({first}), listing({second, first}), listing({third, second, first})});
    startService();
    ASSERT_TRUE(enable());
    waitForListed(0);
    // The count is taken before the tick, so the wait ends on the new notification and not on an
    // earlier one. The id returned is the one the bus signals refer to.
    const auto showNext = [&] {
        const std::size_t shown = service->shown().size();
        tick();
        test::waitUntil([&] { return service->shown().size() == shown + 1; });
        return service->shown().back().id;
    };
    // With no app bound, nothing on the channel shows that an activation has arrived, so the log
    // line stands in as the sign.
    const auto kept = [&] {
        return std::ranges::count_if(log.lines(), [](const QString& line) { return line.contains("kept for the app"); });
    };

    // The service never activates this one itself, so any opening it caused could come from the
    // forged signal alone.
    const uint forgedOnly = showNext();
    int opened = 0;
    test::runTask(bridge().bindOpenRequests([&opened] { ++opened; }));
    EXPECT_EQ(opened, 0);
    // Another sender's word about a notification of ours counts for nothing.
    QDBusMessage forged = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("ActionInvoked"));
    // Path, interface, signal name, id and action all match a real activation. What differs is the
    // connection that sends it.
    forged << forgedOnly << QStringLiteral("default");
    ASSERT_TRUE(bus->connect(QStringLiteral("forger")).send(forged));

    service->activate(showNext());
    test::waitUntil([&] { return opened == 1; });

    // From here on nobody is bound, so the next activation has to be kept until the app asks for
    // it.
    bridge().unbindOpenRequests();
    service->activate(showNext());
    test::waitUntil([&] { return kept() == 1; });
    // Lets any signal still under way arrive before the counts are compared; an extra opening
    // would otherwise go unnoticed.
    roundTrip();
    EXPECT_EQ(opened, 1) << "the bound app asked once, the forged signal not at all";
    EXPECT_EQ(kept(), 1);
    EXPECT_EQ(call(QStringLiteral("takePendingOpen")), Json(true));
    EXPECT_EQ(call(QStringLiteral("takePendingOpen")), Json(false)) << "once per request";
}

TEST_F(BlackBoxNotificationTest, WithoutANotificationServiceEnablingAnswersFalse) {
    // The handler made by the constructor has no bus. This one has a bus on which nobody offers
    // notifications, which is a different reason to refuse.
    make();
    EXPECT_FALSE(enable());
    EXPECT_FALSE(setting());
    EXPECT_EQ(clock.pendingTimers(), 0u) << "nothing checks";
}

TEST_F(BlackBoxNotificationTest, ARefusedGrantTurnsNotificationsOff) {
    // The baseline succeeds and the first check after it is answered with 401, so the refusal
    // meets notifications that were already on.
    origin.script(kReports, {listing({}), test::ScriptedReply::withStatus(401)});
    startService();
    ASSERT_TRUE(enable());
    waitForListed(0);
    tick();
    test::waitUntil([&] { return !setting(); });
    tick();
    tick();
    // Two hits are the baseline and the refused check. The two later ticks add nothing.
    EXPECT_EQ(origin.hits(kReports), 2) << "no check after the refusal";
}

TEST_F(BlackBoxNotificationTest, NotificationsStayOnAcrossRunsAndEndWhenTurnedOffOrRetired) {
    origin.script(kReports, {listing({}), listing({reportJson(kNewId, kNewTitle)})});
    startService();
    ASSERT_TRUE(enable());
    waitForListed(0);

    // The stored baseline is an empty list. If the new run took a fresh baseline, the report would
    // count as old and no notification would appear.
    make();
    tick();
    test::waitUntil([&] { return service->shown().size() == 1; });
    EXPECT_EQ(origin.hits(kReports), 2) << "the next run checks on, from what the last one listed";

    test::runTask(bridge().disable());
    EXPECT_FALSE(setting());
    // Falls while notifications are off. Enabling afterwards takes a new baseline, which now
    // contains the one report.
    tick();
    ASSERT_TRUE(enable());
    waitForListed(1);
    // Taken once the listing has been recorded and before the retirement, so a further hit could
    // come only from a check made for the retired grant.
    const int hits = origin.hits(kReports);
    test::runTask(bridge().retire(grantFor(kBuild)));
    EXPECT_FALSE(setting()) << "a retired grant checks no more";
    tick();
    EXPECT_EQ(origin.hits(kReports), hits);
}

}  // namespace
}  // namespace quil::host
