// The quilvpn program as a user runs it: started in a fresh home with the offscreen platform, then
// ended by a signal, the way a session manager, a service manager or `kill` ends it; started
// again while it runs.
#include "quil_build_paths.h"
#include "service/service_fixture.h"
#include "service/service_tokens.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/file_modes.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

#ifdef QUIL_APP_BINARY

// What the app's folder and its temporary folder hold, each with a mode that lets anyone but the
// user in.
QStringList openToOthers(const QStringList& roots) {
    QStringList open;
    for (const QString& root : roots) {
        QDirIterator entries(root,
                             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                             QDirIterator::Subdirectories);
        while (entries.hasNext()) {
            const QString path = entries.next();
            if ((test::fileMode(path) & 077) != 0) {
                open << QStringLiteral("%1 %2").arg(test::fileMode(path), 0, 8).arg(path);
            }
        }
    }
    return open;
}

class AppRunTest : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Signals, AppRunTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM  ? "SIGTERM"
                                                : info.param == SIGINT ? "SIGINT"
                                                                       : "SIGHUP");
                         });

// A fresh home for one run: the user's folders, each empty, and the environment that points
// the app at them.
class FreshHome {
public:
    bool make() {
        if (!m_root.isValid()) {
            return false;
        }
        for (const char* folder : {"home", "data", "config", "cache", "runtime", "tmp"}) {
            if (!m_home.mkdir(QString::fromLatin1(folder))) {
                return false;
            }
        }
        test::setFileMode(path("runtime"), 0700);
        return true;
    }

    QString path(const char* folder) const { return m_home.filePath(QString::fromLatin1(folder)); }

    QProcessEnvironment environment() const {
        QProcessEnvironment environment;
        const QProcessEnvironment inherited = QProcessEnvironment::systemEnvironment();
        for (const char* kept : {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (inherited.contains(QString::fromLatin1(kept))) {
                environment.insert(QString::fromLatin1(kept),
                                   inherited.value(QString::fromLatin1(kept)));
            }
        }
        environment.insert(QStringLiteral("HOME"), path("home"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("runtime"));
        environment.insert(QStringLiteral("TMPDIR"), path("tmp"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The sanitizers' own dlopen looks past the app library's run path; the installed app finds
        // its core beside it without this.
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"),
                           QFileInfo(QStringLiteral(NIMBREL_CORE_LIBRARY)).path());
        return environment;
    }

private:
    QTemporaryDir m_root;
    QDir m_home{m_root.path()};
};

// One start of the program, its console collected.
struct AppProcess {
    QProcess process;
    QByteArray console;

    void launch(const QProcessEnvironment& environment, const QStringList& arguments = {}) {
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                         [this]() { console += process.readAllStandardOutput(); });
        process.start(QStringLiteral(QUIL_APP_BINARY), arguments);
        ASSERT_TRUE(process.waitForStarted(30000));
    }

    // Waits for `mark` on the console; false when the program ended first.
    bool waitFor(const QByteArray& mark, std::chrono::seconds guard = 120s) {
        test::spinUntil([&]() { return console.contains(mark) || process.state() == QProcess::NotRunning; }, guard);
        return console.contains(mark) && process.state() == QProcess::Running;
    }

    // Waits for the program to end by itself; its whole console then.
    bool finish() {
        if (!process.waitForFinished(60000)) {
            return false;
        }
        console += process.readAllStandardOutput();
        return true;
    }

    std::string report() { return console.toStdString() + process.readAllStandardError().toStdString(); }
};

// The app run in a fresh home.
struct RunningApp {
    FreshHome home;
    AppProcess app;
    QProcess& process = app.process;
    QByteArray& console = app.console;

    // Starts the app and waits for `mark` on its console.
    void start(const QByteArray& mark) {
        ASSERT_TRUE(home.make());
        app.launch(home.environment());
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(app.waitFor(mark)) << app.report();
    }
};

TEST_P(AppRunTest, ASignalEndsTheAppAsANormalQuitDoes) {
    RunningApp run;
    run.start("bootstrap took");
    if (HasFatalFailure()) {
        return;
    }
    QProcess& app = run.process;
    const QByteArray& console = run.console;
    const FreshHome& home = run.home;
    EXPECT_TRUE(console.contains("Nimbrel-core setup done"))
        << "the in-process core serves while the app quits";
    // The signal reaches an app at rest: the start's update check (offline here) is over.
    ASSERT_TRUE(test::spinUntil(
        [&]() { return console.contains("UpdatesChannelHandler] automatic update check failed") || app.state() == QProcess::NotRunning; },
        60s))
        << console.toStdString();

    ASSERT_EQ(::kill(static_cast<pid_t>(app.processId()), GetParam()), 0);
    ASSERT_TRUE(app.waitForFinished(60000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();

    const QString folder = home.path("data") + QStringLiteral("/Quil VPN");
    QFile log(QDir(folder).filePath(QStringLiteral("app.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    QList<QByteArray> lines = log.readAll().split('\n');
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.takeLast().isEmpty()) << "the last line is complete";
    ASSERT_GE(lines.size(), 3);
    const QByteArray name = GetParam() == SIGTERM  ? "SIGTERM"
                            : GetParam() == SIGINT ? "SIGINT"
                                                   : "SIGHUP";
    // Work ended by the disposal may log between the last two lines.
    const auto at = [&lines](const QByteArray& text) {
        return std::find_if(lines.begin(), lines.end(), [&text](const QByteArray& line) { return line.endsWith(text); });
    };
    // The exit is prepared first (an operation still running is waited for), so other work may
    // log in between.
    const auto requested = at("[I] app: quit requested by " + name);
    const auto shuttingDown = at("[I] app: shutting down");
    ASSERT_TRUE(requested != lines.end());
    ASSERT_TRUE(shuttingDown != lines.end());
    EXPECT_LT(requested, shuttingDown);
    EXPECT_TRUE(lines.last().endsWith("[I] app: shut down")) << lines.last().toStdString();

    EXPECT_EQ(openToOthers({folder, home.path("tmp")}), QStringList());
    EXPECT_EQ(test::fileMode(folder), 0700);
}

// The window's first frame is logged, and what only the camera or an update's check needs has not
// been loaded for it.
TEST(AppStartTest, TheFirstFrameComesWithoutTheCameraOrArchiveLibraries) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the app makes itself non-dumpable: only root may read its mappings";
    }
    RunningApp run;
    run.start("[window] first frame drawn [");
    if (HasFatalFailure()) {
        return;
    }
    QProcess& app = run.process;
    QFile maps(QStringLiteral("/proc/%1/maps").arg(app.processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    EXPECT_TRUE(mapped.contains("libquil-app.so"));
    EXPECT_FALSE(mapped.contains("libQt6Multimedia")) << "Qt Multimedia loads with the camera";
    EXPECT_FALSE(mapped.contains("libquil-camera.so"));
    EXPECT_FALSE(mapped.contains("libZXing")) << "only the camera reads QR codes";
    EXPECT_FALSE(mapped.contains("libarchive")) << "only an update's check reads archives";
    // The tunnel helper serves only code loaded from files: nothing in the app writes code into
    // memory of its own (Qt's regular-expression JIT did), whose pages would have no file.
    for (const QByteArray& line : mapped.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5 && fields[1].contains('x')) {
            const QByteArray file = fields.value(5);
            EXPECT_TRUE(!file.isEmpty() && (!file.startsWith('[') || file == "[vdso]" || file == "[vsyscall]"))
                << "code without a file: " << line.toStdString();
        }
    }

    // How the app quits is the test above's; this one only looks.
    ASSERT_EQ(::kill(static_cast<pid_t>(app.processId()), SIGKILL), 0);
    ASSERT_TRUE(app.waitForFinished(60000));
}

// Every entry below the fresh home's folders: what a start wrote.
QStringList entriesOf(const FreshHome& home) {
    QStringList found;
    for (const char* folder : {"home", "data", "config", "cache", "runtime", "tmp"}) {
        QDirIterator entries(home.path(folder), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                             QDirIterator::Subdirectories);
        while (entries.hasNext()) {
            found << entries.next();
        }
    }
    return found;
}

// A start refused for its settings says why and ends, before it claims anything: the user's
// folders stay as they were.
TEST(AppStartTest, AStartRefusedForItsSettingsWritesNothing) {
    FreshHome home;
    ASSERT_TRUE(home.make());
    QProcessEnvironment environment = home.environment();
    environment.insert(QStringLiteral("QUIL_SERVICE_ORIGIN"), QStringLiteral("http://127.0.0.1:1"));
    AppProcess app;
    app.launch(environment);
    ASSERT_TRUE(app.finish()) << app.report();
    EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process.exitCode(), 78) << app.report();
    EXPECT_TRUE(app.console.contains("[ERROR]") && app.console.contains("QUIL_SERVICE_ORIGIN")) << app.report();
    EXPECT_EQ(entriesOf(home), QStringList());
}

// Writes `text` to `path` below `folder`, making the folders on the way (0700, as the app would).
void writePrivate(const QString& folder, const QString& path, const std::string& text) {
    const QString file = QDir(folder).filePath(path);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    ASSERT_EQ(out.write(text.data(), static_cast<qint64>(text.size())), static_cast<qint64>(text.size()));
}

// Measurement uploads the service answered, by status: a POST with a record of `id`.
int uploadsOf(const service::ServiceFixture& service, const std::string& id, int status) {
    const auto requests = service.requests();
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
        return request.method == "POST" && request.path == "/support/measurements" &&
               request.body.find(id) != std::string::npos && request.status == status;
    }));
}

// The user starts the app again while its window sits in the tray, where a measurement of the
// first start waits for its upload: the later start hands over and ends, and the first shows its
// window. Then the app crashes, and a start after it is an app of its own despite the socket left
// behind, which uploads the record nothing overwrote; a start without a runtime folder is kept
// out by the data folder's lock.
TEST(AppInstanceRunTest, OneAppRunsPerUserAndItsJournalLosesNothing) {
    service::ServiceFixture service;
    const std::string user = service.activateUser();
    // The first upload fails, as a busy service fails it: the record stays pending.
    service.arm({.method = "POST", .path = "/support/measurements", .times = 1, .status = 500});

    FreshHome home;
    ASSERT_TRUE(home.make());
    const QString folder = home.path("data") + QStringLiteral("/Quil VPN");
    const std::string record = "0123456789abcdef0123456789abcdef";
    const Json measurement{{"schema", 1},
                           {"id", record},
                           {"started_at", "2026-12-01T07:00:00.000Z"},
                           {"platform", "macos"},
                           {"app_version", "0.1.0+1"},
                           {"mode", "direct"},
                           {"vpn_connected", false},
                           {"route_changed", false},
                           {"status", "complete"},
                           {"download_mbps", 93.5},
                           {"upload_mbps", 40.25},
                           {"latency_ms", 21.0},
                           {"duration_ms", 9000},
                           {"services", Json::object()},
                           {"installation_id", "fedcba9876543210fedcba9876543210"}};
    writePrivate(folder, QStringLiteral("quil-private/diagnostics/measurements.json"),
                 Json{{"installation_id", "fedcba9876543210fedcba9876543210"}, {"records", {{record, measurement}}}}.dump());
    const Json session{{"user_id", user},
                       {"grant", service.service().tokens().grant(user, 1)},
                       {"ready", true},
                       {"merid", false}};
    writePrivate(folder, QStringLiteral("native/access-record.json"),
                 Json{{"schema", 1}, {"session", session}, {"revoked", false}, {"pending_claim", nullptr},
                      {"pending_replace", nullptr}}
                     .dump());
    // In the tray from the start, as a start at login leaves it.
    writePrivate(folder, QStringLiteral("preferences.json"), Json{{"bool", {{"silent_start", true}}}}.dump());

    QProcessEnvironment environment = home.environment();
    const QString origin = QString::fromStdString(service.origin());
    environment.insert(QStringLiteral("QUIL_SERVICE_ORIGIN"), origin);
    environment.insert(QStringLiteral("QUIL_OUTSIDE_ORIGIN"), origin);
    environment.insert(QStringLiteral("QUIL_SERVICE_CA"), QString::fromStdString(service.caPath().string()));

    AppProcess first;
    first.launch(environment);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(first.waitFor("bootstrap took")) << first.report();
    ASSERT_TRUE(test::spinUntil([&]() { return uploadsOf(service, record, 500) == 1; }, 120s)) << first.report();
    EXPECT_FALSE(first.console.contains("showing the window for another start"));

    AppProcess plain;
    plain.launch(environment);
    ASSERT_TRUE(plain.finish());
    EXPECT_EQ(plain.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(plain.process.exitCode(), 0) << plain.report();
    EXPECT_EQ(plain.console, "quilvpn: Quil VPN is already running: it shows its window\n")
        << "it started nothing of its own";
    EXPECT_TRUE(first.waitFor("[LinkListener] another start asked for the window")) << first.report();
    EXPECT_TRUE(first.waitFor("[WindowNotifier] showing the window for another start")) << first.report();

    const QString link = QStringLiteral("quilvpn://activate#AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    AppProcess linked;
    linked.launch(environment, {link});
    ASSERT_TRUE(linked.finish());
    EXPECT_EQ(linked.process.exitCode(), 0) << linked.report();
    EXPECT_EQ(linked.console, "quilvpn: Quil VPN is already running: it took the link and shows its window\n");
    EXPECT_TRUE(first.waitFor("[LinkListener] another start handed over a link")) << first.report();
    EXPECT_FALSE(first.console.contains(link.toUtf8())) << "the link's token stays out of the log";

    ASSERT_EQ(::kill(static_cast<pid_t>(first.process.processId()), SIGKILL), 0);
    ASSERT_TRUE(first.process.waitForFinished(60000));
    ASSERT_TRUE(QFileInfo::exists(home.path("runtime") + QStringLiteral("/quilvpn/links.sock")))
        << "a crash leaves its socket behind";

    AppProcess after;
    after.launch(environment);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(after.waitFor("bootstrap took")) << after.report();
    // What the first left pending is still in the journal, and goes up from the app there is now.
    EXPECT_TRUE(test::spinUntil([&]() { return uploadsOf(service, record, 200) == 1; }, 120s)) << after.report();

    QProcessEnvironment noRuntime = environment;
    noRuntime.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    AppProcess elsewhere;
    elsewhere.launch(noRuntime);
    ASSERT_TRUE(elsewhere.finish());
    EXPECT_EQ(elsewhere.process.exitCode(), 0) << elsewhere.report();
    EXPECT_EQ(elsewhere.console, "quilvpn: Quil VPN is already running on this data folder; this start ends\n");

    after.process.terminate();
    ASSERT_TRUE(after.process.waitForFinished(60000));
    EXPECT_EQ(after.process.exitCode(), 0) << after.report();
    QFile journal(folder + QStringLiteral("/quil-private/diagnostics/measurements.json"));
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    EXPECT_EQ(Json::parse(journal.readAll().toStdString())["records"], Json::object())
        << "acknowledged by the service, and by nothing else taken out";
    EXPECT_EQ(uploadsOf(service, record, 200), 1) << "sent once";
}

#endif

}  // namespace
}  // namespace quil
