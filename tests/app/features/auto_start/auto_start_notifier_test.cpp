/*
 * Exercises the reading of auto start from a desktop entry and the notifier that polls it. The
 * entry tests write a file under a temporary home and ask a new facility about it. The notifier
 * tests put a facility into a container driven by a fake clock, so the 900 s between queries are
 * stepped by hand. They wait for the first query before they read the value, and drain after a
 * tick so that its query can finish.
 */
#include "app/features/auto_start/auto_start_notifier.h"

#include "app/core/app_info/app_info.h"
#include "app/core/container/container.h"
#include "app/features/auto_start/launch_at_login.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace quil {
namespace {

using namespace std::chrono_literals;

const QString kProgram = QStringLiteral("/opt/quil/bin/quilvpn");

class AutoStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_home.isValid());
        // QFile does not create missing folders, so this one has to exist before an entry is
        // written.
        ASSERT_TRUE(QDir(m_home.path()).mkpath(QStringLiteral("autostart")));
    }

    QString entryPath() const { return m_home.filePath(QStringLiteral("autostart/quilvpn.desktop")); }

    // Replaces the whole entry. The file is closed when the function returns, so the next query
    // sees the full text.
    void writeEntry(const QByteArray& text) {
        QFile file(entryPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    // Makes a new facility per call, so the answer comes from the file as it is now and not from
    // an earlier query.
    bool enabled() {
        XdgLaunchAtLogin facility(m_home.path(), kProgram);
        return test::runTask(facility.isEnabled());
    }

    QTemporaryDir m_home;
};

struct EntryCase {
    const char* name;
    // Empty means that no file is written at all.
    std::optional<QByteArray> text;
    bool enabled;
};

class AutoStartEntryTest : public AutoStartTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(AutoStartEntryTest, ReadsTheAutostartEntry) {
    if (GetParam().text) {
        writeEntry(*GetParam().text);
    }
    EXPECT_EQ(enabled(), GetParam().enabled);
}

// An entry counts as on when its first group is [Desktop Entry], its type is Application and the
// first word of Exec is the program, by bare name or by its own full path. So "quilvpn" and
// "/opt/quil/bin/quilvpn %u" match, while "/usr/bin/quilvpn" does not, and neither does the name
// as a mere argument. A malformed line, bad UTF-8 or an open quote turns the whole entry off, even
// if the other keys are right.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutoStartEntryTest,
    ::testing::Values(
        EntryCase{"Absent", std::nullopt, false},
        EntryCase{"Valid", "[Desktop Entry]\nType=Application\nName=Quilmar\nExec=quilvpn\n", true},
        EntryCase{"ValidByPathWithArguments", "# made by the desktop\n[Desktop Entry]\nType=Application\nExec=/opt/quil/bin/quilvpn %u\n", true},
        EntryCase{"QuotedPath", "[Desktop Entry]\nType = Application\nExec=\"/opt/quil/bin/quilvpn\" --silent\n", true},
        EntryCase{"Hidden", "[Desktop Entry]\nType=Application\nExec=quilvpn\nHidden=true\n", false},
        EntryCase{"Disabled", "[Desktop Entry]\nType=Application\nExec=quilvpn\nX-GNOME-Autostart-enabled=false\n", false},
        EntryCase{"ExplicitlyEnabled", "[Desktop Entry]\nType=Application\nExec=quilvpn\nX-GNOME-Autostart-enabled=true\nHidden=false\n", true},
        EntryCase{"OtherProgram", "[Desktop Entry]\nType=Application\nExec=otherapp --quilvpn\n", false},
        EntryCase{"OtherProgramOfTheSameName", "[Desktop Entry]\nType=Application\nExec=/usr/bin/quilvpn\n", false},
        EntryCase{"ALink", "[Desktop Entry]\nType=Link\nExec=quilvpn\n", false},
        EntryCase{"NoExec", "[Desktop Entry]\nType=Application\n", false},
        EntryCase{"KeysOfAnotherGroupDoNotCount", "[Desktop Entry]\nType=Application\nExec=quilvpn\n[Desktop Action x]\nHidden=true\n", true},
        EntryCase{"NotAnEntry", "Exec=quilvpn\n", false},
        EntryCase{"AnotherGroupFirst", "[Other]\nType=Application\n[Desktop Entry]\nType=Application\nExec=quilvpn\n", false},
        EntryCase{"GarbageLine", "[Desktop Entry]\nType=Application\nExec=quilvpn\nnonsense\n", false},
        EntryCase{"NotUtf8", "[Desktop Entry]\nType=Application\nExec=quilvpn\nName=\xff\n", false},
        EntryCase{"UnterminatedQuote", "[Desktop Entry]\nType=Application\nExec=\"quilvpn\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AutoStartTest, AnUnreadableEntryCountsAsOffWithAWarning) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    writeEntry("[Desktop Entry]\nType=Application\nExec=quilvpn\n");
    // The text by itself would count as on, so the result below comes from the file that cannot be
    // opened.
    ASSERT_EQ(::chmod(QFile::encodeName(entryPath()).constData(), 0), 0);
    test::LogCapture log;
    EXPECT_FALSE(enabled());
    EXPECT_TRUE(log.contains(QStringLiteral("the autostart entry is not usable")));
}

TEST_F(AutoStartTest, AnOversizedEntryIsNotRead) {
    // A valid entry followed by one long comment line: the entry alone would count as on, and the
    // padding takes the file over the limit.
    writeEntry("[Desktop Entry]\nType=Application\nExec=quilvpn\n" +
               QByteArray(XdgLaunchAtLogin::kMostEntryBytes, '#'));
    EXPECT_FALSE(enabled());
}

TEST_F(AutoStartTest, TheUsersConfigurationFolderComesFromTheEnvironment) {
    const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", m_home.path().toLocal8Bit());
    EXPECT_EQ(XdgLaunchAtLogin::forThisUser()->entryPath(), entryPath());
    // A relative path is not used; the folder falls back to .config in the home folder.
    qputenv("XDG_CONFIG_HOME", "relative/folder");
    EXPECT_EQ(XdgLaunchAtLogin::forThisUser()->entryPath(), QDir::homePath() + "/.config/autostart/quilvpn.desktop");
    qputenv("XDG_CONFIG_HOME", previous);
}

// A facility the test answers for, or makes fail.
class ScriptedLaunchAtLogin final : public LaunchAtLogin {
public:
    // The co_return makes this a coroutine, so the throw ends up in the task and reaches whoever
    // awaits it. Failed queries are counted too.
    QCoro::Task<bool> isEnabled() override {
        ++asked;
        if (fail) {
            throw StateError(QStringLiteral("the facility failed on purpose"));
        }
        co_return answer;
    }
    bool answer = false;
    bool fail = false;
    int asked = 0;
};

class AutoStartNotifierTest : public AutoStartTest {
protected:
    // Replaces the container of an earlier call, so a reference to that one is no longer valid
    // afterwards.
    Container& make(std::shared_ptr<LaunchAtLogin> facility) {
        m_container = std::make_unique<Container>(ContainerOptions{
            .overrides = {appInfoProvider.overrideWithValue(AppInfoEntity{.name = QStringLiteral("Quil VPN")}),
                          launchAtLoginProvider.overrideWithValue(std::move(facility))},
            .scheduler = &m_clock});
        return *m_container;
    }

    // Reads the cell's value directly, so the first query has to have succeeded.
    bool value() { return *m_container->read(autoStartNotifierProvider).value(); }

    test::FakeClock m_clock;
    std::unique_ptr<Container> m_container;
};

TEST_F(AutoStartNotifierTest, AChangedEntryShowsWithin900Seconds) {
    test::LogCapture log;
    Container& container = make(std::make_shared<XdgLaunchAtLogin>(m_home.path(), kProgram));
    EXPECT_FALSE(test::waitReady(container.notifier(autoStartNotifierProvider)->ready()));
    EXPECT_FALSE(value());

    writeEntry("[Desktop Entry]\nType=Application\nExec=quilvpn\n");
    // One second short of the period the old value still stands; the next second completes 900 s
    // and starts the query.
    m_clock.advance(899s);
    EXPECT_FALSE(value());
    m_clock.advance(1s);
    test::FakeClock::drain();
    EXPECT_TRUE(value());

    QFile::remove(entryPath());
    m_clock.advance(900s);
    test::FakeClock::drain();
    EXPECT_FALSE(value());

    QStringList lines;
    for (const QString& line : log.lines()) {
        if (line.contains(QStringLiteral("|AutoStartNotifier|"))) {
            lines << line;
        }
    }
    // The first query logs the state; the two later lines are the ticks at 900 s and 1800 s.
    EXPECT_EQ(lines, (QStringList{"Info|AutoStartNotifier|auto start is [Disabled]",
                                  "Debug|AutoStartNotifier|update auto start status",
                                  "Debug|AutoStartNotifier|update auto start status"}));
}

TEST_F(AutoStartNotifierTest, AFailedTickKeepsTheValueAndTheTimer) {
    auto facility = std::make_shared<ScriptedLaunchAtLogin>();
    facility->answer = true;
    Container& container = make(facility);
    EXPECT_TRUE(test::waitReady(container.notifier(autoStartNotifierProvider)->ready()));

    facility->fail = true;
    std::vector<ErrorPtr> reported;
    // The handler is shared by the process, so the previous one is put back before the checks.
    const auto previous = setUncaughtErrorHandler([&reported](const ErrorPtr& error) { reported.push_back(error); });
    m_clock.advance(900s);
    test::FakeClock::drain();
    setUncaughtErrorHandler(previous);
    EXPECT_TRUE(value());
    EXPECT_EQ(reported.size(), 1u);

    facility->fail = false;
    facility->answer = false;
    m_clock.advance(900s);
    test::FakeClock::drain();
    EXPECT_FALSE(value());
    // The first query, the failed tick and the tick after it.
    EXPECT_EQ(facility->asked, 3);
}

TEST_F(AutoStartNotifierTest, AFailedFirstQueryFailsTheCellAndDisposalStopsTheTimer) {
    auto facility = std::make_shared<ScriptedLaunchAtLogin>();
    facility->fail = true;
    Container& container = make(facility);
    EXPECT_ANY_THROW(test::waitReady(container.notifier(autoStartNotifierProvider)->ready()));
    EXPECT_TRUE(container.read(autoStartNotifierProvider).hasError());
    // A first query that fails leaves no timer behind.
    EXPECT_EQ(m_clock.pendingTimers(), 0u);

    auto working = std::make_shared<ScriptedLaunchAtLogin>();
    make(working);
    test::waitReady(m_container->notifier(autoStartNotifierProvider)->ready());
    EXPECT_EQ(m_clock.pendingTimers(), 1u);
    m_container.reset();
    EXPECT_EQ(m_clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace quil
