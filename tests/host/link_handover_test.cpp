#include "host/link_handover.h"

#include "quil_build_paths.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/file_modes.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace quil::host {
namespace {

using namespace std::chrono_literals;
namespace handover = link_handover;

const QString kLink = QStringLiteral("quilvpn://activate#AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");

// A connected client of `socket` that sends `bytes` raw, for peers that don't play by the rules.
int rawClient(const std::filesystem::path& socket, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return fd;
}

class LinkHandoverTest : public ::testing::Test {
protected:
    std::filesystem::path socket() const { return *handover::socketPath(runtime.path().toLocal8Bit().constData()); }

    std::unique_ptr<LinkListener> listen(LinkListener::PeerUid peerUid = &LinkListener::kernelPeerUid) {
        return LinkListener::listen(
            socket(), [this](const QString& link) { received << link; }, std::move(peerUid));
    }

    // Sends from a thread of its own while the event loop serves the listener.
    handover::Outcome sendWhileServing(const std::string& link) {
        std::optional<handover::Outcome> outcome;
        std::thread sender([&] { outcome = handover::send(socket(), link, 5000); });
        test::spinUntil([&] { return outcome.has_value(); }, 10s);
        sender.join();
        return *outcome;
    }

    QTemporaryDir runtime;
    QStringList received;
};

TEST_F(LinkHandoverTest, TheSocketAndTheStartLinkAreTakenFromTheEnvironmentAndTheArguments) {
    EXPECT_EQ(handover::socketPath("/run/user/1000"), std::filesystem::path("/run/user/1000/quilvpn/links.sock"));
    EXPECT_EQ(handover::socketPath(nullptr), std::nullopt);
    EXPECT_EQ(handover::socketPath(""), std::nullopt);
    EXPECT_EQ(handover::socketPath("relative"), std::nullopt) << "only an absolute folder";

    const struct {
        std::vector<const char*> arguments;
        std::optional<QString> link;
    } cases[] = {
        {{"quilvpn"}, std::nullopt},
        {{"quilvpn", "--verbose"}, std::nullopt},
        {{"quilvpn", "https://api.quilvpn.example/invite#x"}, std::nullopt},
        {{"quilvpn", "QUILVPN://activate#x"}, QStringLiteral("QUILVPN://activate#x")},
        {{"quilvpn", "--x", "quilvpn://activate#a", "quilvpn://activate#b"}, QStringLiteral("quilvpn://activate#a")},
        // The program's own name is never a link.
        {{"quilvpn://activate#argv0"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handover::startLink(static_cast<int>(c.arguments.size()), c.arguments.data()), c.link);
    }
}

TEST_F(LinkHandoverTest, ALinkReachesTheListenerOfTheSameUserThroughItsPrivateFolder) {
    EXPECT_EQ(handover::send(socket(), kLink.toStdString()), handover::Outcome::noInstance);
    auto listener = listen();
    ASSERT_TRUE(listener);
    EXPECT_EQ(test::fileMode(QString::fromStdString(socket().parent_path().string())), 0700);
    EXPECT_EQ(test::fileMode(QString::fromStdString(socket().string())) & 0777, 0600);

    EXPECT_EQ(sendWhileServing(kLink.toStdString()), handover::Outcome::delivered);
    EXPECT_EQ(received, QStringList{kLink});
    EXPECT_EQ(listen(), nullptr) << "a second listener gives way to the live one";

    listener.reset();
    EXPECT_FALSE(std::filesystem::exists(socket())) << "the socket goes with its instance";
}

TEST_F(LinkHandoverTest, APeerOfAnotherUserIsRefused) {
    auto listener = listen([](int) -> std::optional<uid_t> { return ::geteuid() + 1; });
    ASSERT_TRUE(listener);
    EXPECT_EQ(sendWhileServing(kLink.toStdString()), handover::Outcome::refused);
    EXPECT_TRUE(received.isEmpty());
}

TEST_F(LinkHandoverTest, ASocketLeftByADeadInstanceIsReplaced) {
    ASSERT_TRUE(QDir(runtime.path()).mkpath(QStringLiteral("quilvpn")));
    {
        // Bound and never served: what a killed instance leaves behind.
        const int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(dead, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(dead);
    }
    ASSERT_TRUE(std::filesystem::exists(socket()));
    EXPECT_EQ(handover::send(socket(), kLink.toStdString()), handover::Outcome::noInstance);

    auto listener = listen();
    ASSERT_TRUE(listener);
    EXPECT_EQ(sendWhileServing(kLink.toStdString()), handover::Outcome::delivered);
    EXPECT_EQ(received, QStringList{kLink});
}

TEST_F(LinkHandoverTest, OneLineOfAtMostTheLimitIsTaken) {
    auto listener = listen();
    ASSERT_TRUE(listener);
    const std::string longest(handover::kMaxLink, 'a');
    const struct {
        std::string bytes;
        bool taken;
    } cases[] = {
        {longest + "\n", true},
        {longest + "a\n", false},
        {longest + longest, false},  // no end of line in sight
    };
    for (const auto& c : cases) {
        received.clear();
        const int fd = rawClient(socket(), c.bytes);
        // The listener answers a taken line and hangs up on a refused one.
        std::string answer;
        ASSERT_TRUE(test::spinUntil(
            [&] {
                char buffer[8];
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (n > 0) {
                    answer.append(buffer, static_cast<std::size_t>(n));
                }
                return n == 0;
            },
            10s));
        EXPECT_EQ(answer, c.taken ? "ok\n" : "") << c.bytes.size();
        EXPECT_EQ(received.size(), c.taken ? 1 : 0) << c.bytes.size();
        ::close(fd);
    }
    // The sender keeps to the limit itself.
    EXPECT_EQ(sendWhileServing(longest + "a"), handover::Outcome::refused);
}

TEST_F(LinkHandoverTest, TheInstalledDesktopEntryMakesTheInstalledProgramTheHandlerOfLinks) {
    const QString prefix = QDir(runtime.path()).filePath(QStringLiteral("opt"));
    QProcess install;
    install.start(QStringLiteral(QUIL_CMAKE_COMMAND), {QStringLiteral("--install"), QStringLiteral(QUIL_BINARY_DIR),
                                                       QStringLiteral("--prefix"), prefix,
                                                       QStringLiteral("--component"), QStringLiteral("desktop")});
    ASSERT_TRUE(install.waitForFinished(60000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();

    QFile entry(prefix + QStringLiteral("/share/applications/quilvpn.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_EQ(test::fileMode(entry.fileName()) & 0777, 0644);
    const QStringList lines = QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n'));
    EXPECT_EQ(lines.front(), QStringLiteral("[Desktop Entry]"));
    EXPECT_TRUE(lines.contains(QStringLiteral("MimeType=x-scheme-handler/quilvpn;")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Exec=") + prefix + QStringLiteral("/bin/quilvpn %u")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Type=Application")));
}

#ifdef QUIL_APP_BINARY

TEST_F(LinkHandoverTest, ASecondProgramHandsItsLinkToTheFirstAndEnds) {
    const QDir home(runtime.path());
    for (const char* folder : {"home", "data", "config", "cache", "tmp"}) {
        ASSERT_TRUE(home.mkdir(QString::fromLatin1(folder)));
    }
    QProcessEnvironment environment;
    const QProcessEnvironment inherited = QProcessEnvironment::systemEnvironment();
    for (const char* kept : {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (inherited.contains(QString::fromLatin1(kept))) {
            environment.insert(QString::fromLatin1(kept), inherited.value(QString::fromLatin1(kept)));
        }
    }
    environment.insert(QStringLiteral("HOME"), home.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    environment.insert(QStringLiteral("TMPDIR"), home.filePath(QStringLiteral("tmp")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), QFileInfo(QStringLiteral(NIMBREL_CORE_LIBRARY)).path());

    QProcess first;
    first.setProcessEnvironment(environment);
    QByteArray console;
    QObject::connect(&first, &QProcess::readyReadStandardOutput, &first,
                     [&]() { console += first.readAllStandardOutput(); });
    first.start(QStringLiteral(QUIL_APP_BINARY), {});
    ASSERT_TRUE(first.waitForStarted(30000));
    ASSERT_TRUE(test::spinUntil(
        [&]() { return console.contains("bootstrap took") || first.state() == QProcess::NotRunning; }, 120s))
        << console.toStdString();
    ASSERT_EQ(first.state(), QProcess::Running) << first.readAllStandardError().toStdString();

    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(QUIL_APP_BINARY), {kLink});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_TRUE(second.readAllStandardOutput().isEmpty()) << "it started nothing of its own";
    EXPECT_TRUE(test::spinUntil([&] { return console.contains("a link was handed over"); }, 30s))
        << console.toStdString();
    EXPECT_FALSE(console.contains(kLink.toUtf8())) << "the link's token stays out of the log";

    first.terminate();
    ASSERT_TRUE(first.waitForFinished(60000));
    EXPECT_EQ(first.exitCode(), 0);
}

#endif

}  // namespace
}  // namespace quil::host
