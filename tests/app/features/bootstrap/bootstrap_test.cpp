/*
 * Runs the whole start-up against fakes and checks what it leaves behind: log lines, windows,
 * provider cells and the event journal. The fixture gathers overrides, environment variables and a
 * fake clock, and make() turns them into a Bootstrap, so variables have to be set before make()
 * and preferences before the run. Many tests drive run() to its end; those that advance the clock
 * or look at the launch screen on the way start it and wait. TearDown drops the Bootstrap first,
 * then puts back the process-wide log state that SetUp replaced.
 */
#include "app/features/bootstrap/bootstrap.h"

#include "app/core/app_info/app_info.h"
#include "app/core/async/main_thread.h"
#include "app/core/async/timing.h"
#include "app/core/directories/app_directories.h"
#include "app/core/events/app_log.h"
#include "app/core/events/app_log_service_provider.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/logging/log_repository_provider.h"
#include "app/core/logging/logger_controller.h"
#include "app/core/platform/native_messenger.h"
#include "app/core/preferences/preferences.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/core/time/clock_provider.h"
#include "app/features/auto_start/auto_start_notifier.h"
#include "app/features/auto_start/launch_at_login.h"
#include "app/features/bootstrap/launch_screen.h"
#include "app/features/profile/data/profile_repository_provider.h"
#include "app/features/root/app.h"
#include "app/features/tray/system_tray_notifier.h"
#include "app/features/window/window_notifier.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/qt_printers.h"

#include "app/nimbrelcore/nimbrel_core_service_provider.h"
#include "tests/support/fake_core_link.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sstream>

namespace quil {
namespace {

using namespace std::chrono_literals;

// These values come back in the start-up log: "Quil VPN v1.2.3 (45) [prod]" for the app and "macos
// [test]" for the system.
AppInfoEntity testAppInfo() {
    return AppInfoEntity{.name = QStringLiteral("Quil VPN"),
                         .version = QStringLiteral("1.2.3"),
                         .buildNumber = QStringLiteral("45"),
                         .release = Release::general,
                         .operatingSystem = QStringLiteral("macos"),
                         .operatingSystemVersion = QStringLiteral("test"),
                         .environment = Environment::prod};
}

class BootstrapTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        AppLog::resetForTests();
        AppLog::setClockForTests(&m_clock);
        // setSink returns the sink it replaces, so an empty sink goes in for a moment to learn the
        // current one, which is put straight back and kept for TearDown.
        m_previousSink = LogOutput::setSink([](const LogRecord&) {});
        LogOutput::setSink(m_previousSink);
        m_previousThreshold = LogOutput::threshold();
        // The console writes into m_console and flushes after each line, so a test can read a line
        // while the start-up is still under way.
        LoggerController::setConsoleForTests(std::make_shared<ConsolePrinter>(
            std::make_shared<spdlog::sinks::ostream_sink_mt>(m_console, true)));
    }

    void TearDown() override {
        // The Bootstrap goes first: it holds the fixture's clock and may still log while it is
        // destroyed, so the console and the sinks stay in place until it is gone.
        m_bootstrap.reset();
        LogOutput::setSink(m_previousSink);
        LogOutput::setThreshold(m_previousThreshold);
        LoggerController::setConsoleForTests(nullptr);
        AppLog::resetForTests();
        AppLog::setClockForTests(nullptr);
    }

    // Builds the Bootstrap without starting it. A second call builds the new one before the old is
    // destroyed, and a reference from the first call is then no longer valid.
    Bootstrap& make(std::vector<Override> extra = {}) {
        const QString root = m_dir.path();
        std::vector<Override> overrides{
            appDirectoriesProvider.overrideWithValue(AppDirectories::buildIn(root, root)),
            sharedPreferencesProvider.overrideWithValue(m_store),
            appInfoProvider.overrideWithValue(testAppInfo()),
            clockProvider.overrideWithValue(&m_clock),
            appLifecycleProvider.overrideWithValue(m_lifecycle),
            coreLinkProvider.overrideWithValue(m_core),
        };
        // Later overrides of the same cell win over the defaults above.
        for (auto& replacement : extra) {
            // The default is taken out before the replacement is added, so the list holds one
            // override for a provider, the last one given.
            std::erase_if(overrides, [&](const Override& o) { return o.provider == replacement.provider; });
            overrides.push_back(std::move(replacement));
        }
        m_bootstrap = std::make_unique<Bootstrap>(Bootstrap::Options{.testOverrides = std::move(overrides),
                                                                     .scheduler = &m_clock,
                                                                     .clock = &m_clock,
                                                                     .environment = environment()});
        return *m_bootstrap;
    }

    // The variables a test sets; the process's own never reach the start-up under test.
    ServiceSettings::Environment environment() const {
        // The map is copied when make() runs, so changing m_environment afterwards has no effect
        // on that Bootstrap. A name the test did not set reads as unset.
        return [variables = m_environment](const char* name) -> std::optional<QString> {
            const auto found = variables.find(QString::fromLatin1(name));
            return found == variables.end() ? std::nullopt : std::optional(found->second);
        };
    }

    // Console lines without their time of day.
    QStringList consoleLines() const {
        QStringList lines;
        for (const QString& line : QString::fromStdString(m_console.str()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // Cuts up to the first space, which drops the time, then squeezes runs of spaces, so
            // that padding does not matter when a test compares whole lines.
            lines << line.section(QLatin1Char(' '), 1).simplified();
        }
        return lines;
    }

    // Flushes the loggers before it reads, since lines may still be buffered in them. A log file
    // that cannot be opened gives an empty list.
    QStringList fileLines() const {
        LoggerController::flushAll();
        QFile file(m_dir.filePath(QStringLiteral("app.log")));
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    bool consoleHas(const QString& fragment) const {
        return QString::fromStdString(m_console.str()).contains(fragment);
    }

    void runSet(const QString& key, PreferenceValue value) {
        ASSERT_TRUE(test::runTask(m_store->set(key, std::move(value))).has_value());
    }

    // Empty as long as the journal file cannot be opened, so a test can poll it until the event is
    // written.
    QString journalText() const {
        QFile file(appLogJournalFolder(m_dir.path()) + QStringLiteral("/app-events.json"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir m_dir;
    test::FakeClock m_clock;
    std::shared_ptr<test::InMemoryKeyValueStore> m_store = std::make_shared<test::InMemoryKeyValueStore>();
    std::shared_ptr<test::FakeAppLifecycle> m_lifecycle = std::make_shared<test::FakeAppLifecycle>();
    std::shared_ptr<test::FakeCoreLink> m_core = std::make_shared<test::FakeCoreLink>(&m_clock);
    std::map<QString, QString> m_environment;
    std::ostringstream m_console;
    std::unique_ptr<Bootstrap> m_bootstrap;
    LogOutput::Sink m_previousSink;
    LogLevel m_previousThreshold = LogLevel::all;
};

TEST_F(BootstrapTest, RunsTheStepsInOrderAndStartsTheRootView) {
    Bootstrap& bootstrap = make();
    test::runTask(bootstrap.run());

    QStringList started;
    for (const QString& line : consoleLines()) {
        if (line.contains(QStringLiteral("[bootstrap] initializing ["))) {
            started << line.section(QStringLiteral("initializing "), 1);
        }
    }
    // The order itself is under test: a step that is added, dropped or moved makes this list
    // differ.
    EXPECT_EQ(started, (QStringList{"[directories]", "[app info]", "[preferences]", "[analytics]",
                                    "[preferences migration]", "[window controller]", "[auto start service]",
                                    "[logs repository]", "[logger controller]", "[profile repository]",
                                    "[translations]", "[active profile]", "[nimbrel-core]", "[system tray]"}));
    ASSERT_NE(bootstrap.root(), nullptr);
    // The launch screen is gone, its window and backing store with it.
    EXPECT_EQ(bootstrap.launchScreen(), nullptr);
    auto window = bootstrap.container()->read(windowNotifierProvider).requireValue();
    EXPECT_TRUE(window->window()->isVisible());
    // The fake clock is not advanced during the run, so the measured time is exactly zero.
    EXPECT_TRUE(consoleHas(QStringLiteral("[bootstrap] bootstrap took [0ms]")));
    EXPECT_TRUE(consoleHas(QStringLiteral("window state. silent start: Disabled")));
    // The core step readied the in-process core and opened no helper session.
    EXPECT_EQ(m_core->setupCalls, 1);
    EXPECT_EQ(m_core->prepareCalls, 0);
    EXPECT_FALSE(consoleHas(QStringLiteral("remain hidden")));
}

// Offscreen, like a desktop without a tray: the tray cannot start, which is this machine's state
// and no fault, so the start-up says so in one line and logs no error.
TEST_F(BootstrapTest, ADesktopWithoutATrayIsSaidInOneInfoLine) {
    // A local of the test body, so it is gone before TearDown runs. That is why the Bootstrap,
    // which calls it, is dropped by hand at the end.
    test::FakeNativeHost native(m_clock);
    Bootstrap& bootstrap = make({nativeMessengerProvider.overrideWithValue(static_cast<BinaryMessenger*>(&native))});
    test::runTask(bootstrap.run());
    ASSERT_NE(bootstrap.root(), nullptr);
    EXPECT_TRUE(bootstrap.container()->read(systemTrayNotifierProvider).hasError());

    const QStringList lines = consoleLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO] [bootstrap] [system tray] not available: the desktop has no system tray")))
        << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("[ERROR]")), QStringList());
    // The app goes before the native side it calls, as at a quit: the work it leaves behind gets
    // the closed answer and ends.
    m_bootstrap.reset();
    native.close();
    EXPECT_TRUE(runPostedJobs(1000));
}

TEST_F(BootstrapTest, SilentStartLeavesTheWindowHidden) {
    runSet(QStringLiteral("silent_start"), true);
    Bootstrap& bootstrap = make();
    test::runTask(bootstrap.run());

    ASSERT_NE(bootstrap.root(), nullptr);
    // Offscreen there is no tray; its failure shows the window, so look at the request made
    // before the tray step instead of at the window.
    const QStringList lines = consoleLines();
    const auto enabled = lines.indexOf(QStringLiteral("[DEBUG] [WindowNotifier] window state. silent start: Enabled"));
    ASSERT_GE(enabled, 0) << lines.join(QLatin1Char('\n')).toStdString();
    // One other line comes between the two. value() gives an empty string past the end of the
    // list, so a missing line fails the comparison instead of stopping the program.
    EXPECT_EQ(lines.value(enabled + 2), QStringLiteral("[DEBUG] [WindowNotifier] silent start, remain hidden accessible via tray"));
    EXPECT_FALSE(consoleHas(QStringLiteral("showing app window on start")));
}

TEST_F(BootstrapTest, SilentStartHidesTheWindowWhenTheTrayWorks) {
    runSet(QStringLiteral("silent_start"), true);
    // The overridden cell has a value at once, so the tray step succeeds and no tray failure
    // brings the window up.
    Bootstrap& bootstrap = make({systemTrayNotifierProvider.overrideWithValue(nullptr)});
    test::runTask(bootstrap.run());
    auto window = bootstrap.container()->read(windowNotifierProvider).requireValue();
    EXPECT_FALSE(window->window()->isVisible());
    EXPECT_EQ(bootstrap.launchScreen(), nullptr);
}

// The start-up log: what reaches the console and what reaches "app.log", with no debug line
// after the level is raised to Info.
TEST_F(BootstrapTest, GoldenStartUpLog) {
    Bootstrap& bootstrap = make({systemTrayNotifierProvider.overrideWithValue(nullptr)});
    test::runTask(bootstrap.run());
    QStringList console;
    for (const QString& line : consoleLines()) {
        if (line.contains(QStringLiteral("[bootstrap]"))) {
            console << line;
        }
    }
    // Up to the logs repository each step has an Info line and a Debug line with its duration. The
    // logger controller step raises the level, so from there on the Debug lines are missing, its
    // own among them, and the steps leave just their Info lines.
    const QStringList expected{
        "[INFO] [bootstrap] initializing [directories]",
        "[DEBUG] [bootstrap] [directories] initialized in 0ms",
        "[INFO] [bootstrap] initializing [app info]",
        "[DEBUG] [bootstrap] [app info] initialized in 0ms",
        "[INFO] [bootstrap] initializing [preferences]",
        "[DEBUG] [bootstrap] [preferences] initialized in 0ms",
        "[INFO] [bootstrap] initializing [analytics]",
        "[DEBUG] [bootstrap] [analytics] initialized in 0ms",
        "[INFO] [bootstrap] initializing [preferences migration]",
        "[DEBUG] [bootstrap] [preferences migration] initialized in 0ms",
        "[INFO] [bootstrap] initializing [window controller]",
        "[DEBUG] [bootstrap] [window controller] initialized in 0ms",
        "[INFO] [bootstrap] initializing [auto start service]",
        "[DEBUG] [bootstrap] [auto start service] initialized in 0ms",
        "[INFO] [bootstrap] initializing [logs repository]",
        "[DEBUG] [bootstrap] [logs repository] initialized in 0ms",
        "[INFO] [bootstrap] initializing [logger controller]",
        "[INFO] [bootstrap] Quil VPN v1.2.3 (45) [prod]",
        "[INFO] [bootstrap] general release",
        "[INFO] [bootstrap] macos [test]",
        "[INFO] [bootstrap] initializing [profile repository]",
        "[INFO] [bootstrap] initializing [translations]",
        "[INFO] [bootstrap] initializing [active profile]",
        "[INFO] [bootstrap] initializing [nimbrel-core]",
        "[INFO] [bootstrap] initializing [system tray]",
        "[INFO] [bootstrap] bootstrap took [0ms]",
    };
    // Joined into one text so that a mismatch is printed as a difference between lines rather than
    // as two long lists.
    EXPECT_EQ(console.join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());
    EXPECT_TRUE(consoleHas(QStringLiteral("[AutoStartNotifier] auto start is [Disabled]")));

    // The file logger starts after the directories; the logs repository empties "app.log", and
    // only what the file printer still buffered then survives.
    const QString file = fileLines().join(QLatin1Char('\n'));
    EXPECT_FALSE(file.contains(QStringLiteral("initializing [directories]")));
    for (const char* line : {"[logs repository] initialized in 0ms", "initializing [logger controller]",
                             "Quil VPN v1.2.3 (45) [prod]", "initializing [system tray]", "bootstrap took [0ms]"}) {
        EXPECT_TRUE(file.contains(QString::fromLatin1(line))) << line;
    }
    EXPECT_FALSE(file.contains(QStringLiteral("[logger controller] initialized")));
    // Takes what follows the logger controller line. The check that it is not empty comes first,
    // since an empty text would hold no debug line either and prove nothing.
    const QString afterSwitch = file.section(QStringLiteral("initializing [logger controller]"), 1);
    EXPECT_FALSE(afterSwitch.isEmpty());
    EXPECT_FALSE(afterSwitch.contains(QStringLiteral("DEBUG"), Qt::CaseInsensitive));
}

struct FatalCase {
    const char* step;
    // Breaks the step; may also change the fixture's store.
    std::function<std::vector<Override>(test::InMemoryKeyValueStore&)> breakIt;
};

// Overrides a provider so that its future fails. The co_return after the throw is not reached, but
// it makes the lambda a coroutine: the error goes into the task and surfaces where the step awaits
// it, not where the override is made. T has to be default constructible.
template <typename T>
Override failing(const FutureProvider<T>& provider) {
    return provider.overrideWith([](CellRef) -> QCoro::Task<T> {
        throw StateError(QStringLiteral("broken on purpose"));
        co_return T{};
    });
}

// Breaks the auto start step from below: the notifier is the real one and fails because its first
// query does.
class BrokenLaunchAtLogin final : public LaunchAtLogin {
public:
    QCoro::Task<bool> isEnabled() override {
        throw StateError(QStringLiteral("broken on purpose"));
        co_return false;
    }
};

class BootstrapFatalTest : public BootstrapTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(BootstrapFatalTest, AFailingStepStopsTheStartUpOnTheLaunchScreen) {
    const FatalCase& fatal = GetParam();
    Bootstrap& bootstrap = make(fatal.breakIt(*m_store));
    // The test gets no task to await from start(), so it recognises the end of the failed start-up
    // by the uncaught error reaching the console.
    bootstrap.start();
    test::waitUntil([&]() { return consoleHas(QStringLiteral("PlatformDispatcherError: ")); });

    const QString step = QString::fromLatin1(fatal.step);
    EXPECT_TRUE(consoleLines().contains(QStringLiteral("[ERROR] [bootstrap] [") + step + QStringLiteral("] error initializing")));
    EXPECT_FALSE(consoleHas(QStringLiteral("bootstrap took")));
    EXPECT_EQ(bootstrap.root(), nullptr);
    EXPECT_TRUE(bootstrap.launchScreen()->isVisible());
    // Nothing after the failed step was made.
    EXPECT_FALSE(bootstrap.container()->exists(systemTrayNotifierProvider));
    EXPECT_FALSE(bootstrap.container()->exists(activeProfileProvider));
    // The failure is a product event: buffered while no event service is attached, else journaled.
    if (step == QStringLiteral("directories")) {
        // With the directories step broken the one event stays in memory. In the other cases it
        // reaches the journal file some time after the console line, hence the wait.
        EXPECT_EQ(AppLog::bufferedCountForTests(), 1u);
    } else {
        test::waitUntil([&]() { return journalText().contains(QStringLiteral("\"platformError\"")); });
    }
}

// Steps whose failure ends the start-up. The active profile and the system tray are not among
// them: other tests here show that the start-up goes on when these fail. Each case runs on a fresh
// fixture, so a store broken by one does not affect the next.
INSTANTIATE_TEST_SUITE_P(
    Steps, BootstrapFatalTest,
    ::testing::Values(
        FatalCase{"directories", [](auto&) { return std::vector<Override>{failing(appDirectoriesProvider)}; }},
        FatalCase{"app info", [](auto&) { return std::vector<Override>{failing(appInfoProvider)}; }},
        FatalCase{"preferences", [](auto&) { return std::vector<Override>{failing(sharedPreferencesProvider)}; }},
        FatalCase{"preferences migration",
                  [](test::InMemoryKeyValueStore& store) {
                      // The migration has to write, so a store that refuses writes breaks this
                      // step without an override.
                      store.failAllWrites();
                      return std::vector<Override>{};
                  }},
        FatalCase{"window controller", [](auto&) { return std::vector<Override>{failing(windowNotifierProvider)}; }},
        FatalCase{"auto start service",
                  [](auto&) { return std::vector<Override>{launchAtLoginProvider.overrideWithValue(std::make_shared<BrokenLaunchAtLogin>())}; }},
        FatalCase{"logs repository", [](auto&) { return std::vector<Override>{failing(logRepositoryProvider)}; }},
        FatalCase{"translations",
                  [](test::InMemoryKeyValueStore& store) {
                      // A boolean stored under "locale" is enough to break the translations step;
                      // no provider is replaced.
                      test::runTask(store.set(QStringLiteral("locale"), true));
                      return std::vector<Override>{};
                  }},
        FatalCase{"profile repository", [](auto&) { return std::vector<Override>{failing(profileRepositoryProvider)}; }}),
    [](const auto& info) {
        // Test names may not contain spaces or hyphens, so "auto start service" becomes
        // "autostartservice".
        QString name = QString::fromLatin1(info.param.step);
        name.remove(QLatin1Char(' ')).remove(QLatin1Char('-'));
        return name.toStdString();
    });

TEST_F(BootstrapTest, UnusableServiceSettingsStopTheStartUpBeforeAnythingIsWritten) {
    for (const char* variable : {"QUIL_SERVICE_ORIGIN", "QUIL_OUTSIDE_ORIGIN"}) {
        // Both rounds share one console, so it is emptied first; otherwise the second round could
        // match text from the first.
        m_console.str({});
        m_environment = {{QString::fromLatin1(variable), QStringLiteral("https://stand-in.quil.test")}};
        Bootstrap& bootstrap = make();
        EXPECT_THROW(test::runTask(bootstrap.run()), FormatException);
        EXPECT_TRUE(consoleLines().contains(QStringLiteral("[ERROR] [bootstrap] %1 must be https://host:port: the port is required")
                                                .arg(QString::fromLatin1(variable))))
            << m_console.str();
        // No container means that no step has run. The folder check below includes hidden files,
        // so a log or a journal would show up too.
        EXPECT_EQ(bootstrap.container(), nullptr);
        EXPECT_FALSE(bootstrap.launchScreen()->isVisible());
        EXPECT_TRUE(QDir(m_dir.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) << variable;
    }
}

TEST_F(BootstrapTest, TheServiceSettingsAreInstalledForTheRun) {
    m_environment = {{QStringLiteral("QUIL_SERVICE_ORIGIN"), QStringLiteral("https://stand-in.quil.test:8443")},
                     {QStringLiteral("QUIL_OUTSIDE_ORIGIN"), QStringLiteral("https://outside.quil.test:9443")}};
    Bootstrap& bootstrap = make();
    test::runTask(bootstrap.run());
    // The settings are process-wide. They are copied out and an empty set is installed before the
    // checks, so a failed check cannot leave them to later tests.
    const ServiceSettings settings = ServiceSettings::current();
    ServiceSettings::install({});
    EXPECT_EQ(settings.origin.host, "stand-in.quil.test");
    EXPECT_EQ(settings.origin.port, 8443);
    EXPECT_EQ(settings.outsideOrigin, (OutsideOrigin{QStringLiteral("outside.quil.test"), 9443}));
}

TEST_F(BootstrapTest, AFailedMigrationIsLoggedTwice) {
    m_store->failAllWrites();
    Bootstrap& bootstrap = make();
    EXPECT_ANY_THROW(test::runTask(bootstrap.run()));
    const QStringList lines = consoleLines();
    // Two lines are expected in this order: the migration's own, then the one for the step. The
    // search for the second starts after the first.
    const auto failed = lines.indexOf(QStringLiteral("[ERROR] [bootstrap] preferences migration failed"));
    ASSERT_GE(failed, 0) << lines.join(QLatin1Char('\n')).toStdString();
    bool stepLine = false;
    for (qsizetype i = failed + 1; i < lines.size(); ++i) {
        stepLine = stepLine || lines[i] == QStringLiteral("[ERROR] [bootstrap] [preferences migration] error initializing");
    }
    EXPECT_TRUE(stepLine);
}

// An active profile whose first value comes 1.5 s late.
Stream<std::optional<ProfileEntity>> slowProfile(Scheduler* scheduler, bool* arrived) {
    return Stream<std::optional<ProfileEntity>>([scheduler, arrived](auto sink) -> std::function<void()> {
        // The timer is shared because the cancel function returned below has to be copyable to fit
        // a std::function. The callback writes through arrived, so that flag has to outlive the
        // timer.
        auto timer = std::make_shared<Timer>(scheduler->singleShot(1500ms, [sink, arrived]() {
            *arrived = true;
            sink->add(std::nullopt);
        }));
        return [timer]() { timer->cancel(); };
    });
}

TEST_F(BootstrapTest, ASlowActiveProfileIsGivenUpAfterASecondAndMayArriveLater) {
    bool arrived = false;
    Bootstrap& bootstrap = make({activeProfileProvider.overrideWith(
                                     [this, &arrived](CellRef) { return slowProfile(&m_clock, &arrived); }),
                                 systemTrayNotifierProvider.overrideWithValue(nullptr)});
    // Started and not run to its end, since the start-up waits on the fake clock and the test has
    // to advance it meanwhile.
    auto done = test::startTask(bootstrap.run());
    test::waitUntil([&]() { return consoleHas(QStringLiteral("initializing [active profile]")); });
    // At 999 ms the step is still waiting and the next has not begun; one more millisecond reaches
    // the limit of 1000 ms and the start-up goes on without the profile.
    m_clock.advance(999ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(consoleHas(QStringLiteral("initializing [nimbrel-core]")));
    m_clock.advance(1ms);
    test::waitReady(done);

    const QStringList lines = consoleLines();
    const auto failed = lines.indexOf(QStringLiteral("[ERROR] [bootstrap] [active profile] error initializing"));
    ASSERT_GE(failed, 0) << lines.join(QLatin1Char('\n')).toStdString();
    // The console leaves the error out; the file has it.
    EXPECT_TRUE(fileLines().join(QLatin1Char('\n')).contains(QStringLiteral("timed out")));
    EXPECT_NE(bootstrap.root(), nullptr);
    // The profile is due at 1500 ms and the clock stands at 1000 ms, so the 500 ms added below
    // deliver it.
    EXPECT_FALSE(arrived);

    // The abandoned work still runs to its end, after the root view has started.
    m_clock.advance(500ms);
    test::waitUntil([&]() { return arrived; });
}

TEST_F(BootstrapTest, SavesScreenshotsOfTheLaunchScreenAndTheRootWindow) {
    Bootstrap& bootstrap = make({systemTrayNotifierProvider.overrideWithValue(nullptr)});
    auto done = test::startTask(bootstrap.run());
    const QString launch = m_dir.filePath(QStringLiteral("launch.png"));
    // The launch screen has to be caught while the start-up is under way: it no longer exists once
    // the run is done.
    EXPECT_TRUE(bootstrap.launchScreen()->grab().save(launch));
    test::waitReady(done);
    auto window = bootstrap.container()->read(windowNotifierProvider).requireValue();
    const QString root = m_dir.filePath(QStringLiteral("root.png"));
    EXPECT_TRUE(window->window()->grab().save(root));
    EXPECT_GT(QFile(launch).size(), 0);
    EXPECT_GT(QFile(root).size(), 0);
    // With the variable set, the pictures are also copied out of the temporary folder, which is
    // deleted with the fixture. QFile::copy does not overwrite, so a file of that name already
    // there stays as it is.
    if (const QByteArray keep = qgetenv("QUIL_SCREENSHOT_DIR"); !keep.isEmpty()) {
        QFile::copy(launch, QString::fromLocal8Bit(keep) + QStringLiteral("/launch.png"));
        QFile::copy(root, QString::fromLocal8Bit(keep) + QStringLiteral("/root.png"));
    }
}

}  // namespace
}  // namespace quil
