// The quilvpn program as a user runs it: started in a fresh home with the offscreen platform, then
// ended by a signal, the way a session manager, a service manager or `kill` ends it.
#include "quil_build_paths.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/file_modes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <signal.h>

#include <algorithm>
#include <iterator>

namespace quil {
namespace {

using namespace std::chrono_literals;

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

// The app run in a fresh home, its console collected.
struct RunningApp {
    FreshHome home;
    QProcess process;
    QByteArray console;

    // Starts the app and waits for `mark` on its console.
    void start(const QByteArray& mark) {
        ASSERT_TRUE(home.make());
        process.setProcessEnvironment(home.environment());
        process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                         [this]() { console += process.readAllStandardOutput(); });
        process.start(QStringLiteral(QUIL_APP_BINARY), {});
        ASSERT_TRUE(process.waitForStarted(30000));
        ASSERT_TRUE(test::spinUntil(
            [this, &mark]() { return console.contains(mark) || process.state() == QProcess::NotRunning; }, 120s))
            << console.toStdString();
        ASSERT_EQ(process.state(), QProcess::Running)
            << console.toStdString() << process.readAllStandardError().toStdString();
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

    // How the app quits is the test above's; this one only looks.
    ASSERT_EQ(::kill(static_cast<pid_t>(app.processId()), SIGKILL), 0);
    ASSERT_TRUE(app.waitForFinished(60000));
}

#endif

}  // namespace
}  // namespace quil
