/*
 * Tests how a later start of the program passes its link to the instance already running, over a
 * Unix socket in the user's runtime folder. LinkListener::claim either hands the request to a live
 * listener or asks a callback whether this start becomes the app, and if so returns a listener.
 * serve then passes incoming lines to the app and answers them. The listener works in this
 * thread's event loop, so claims that must reach it run on a second thread. The last test checks
 * the installed desktop entry through which links start the program.
 */
#include "host/link_handover.h"

#include "quil_build_paths.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/file_modes.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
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
    // address starts out zeroed and its last byte is left alone, so the path stays null-terminated
    // even when strncpy fills the rest.
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // MSG_NOSIGNAL makes a hang-up by the listener an error return here; without it, SIGPIPE would
    // end the test program.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return fd;
}

class LinkHandoverTest : public ::testing::Test {
protected:
    std::filesystem::path socket() const { return *handover::socketPath(runtime.path().toLocal8Bit().constData()); }

    // A start that becomes the app and serves at once.
    std::unique_ptr<LinkListener> listen(LinkListener::PeerUid peerUid = &LinkListener::kernelPeerUid) {
        auto claim = LinkListener::claim(socket(), "", [] { return true; }, std::move(peerUid));
        if (claim.listener) {
            claim.listener->serve([this](const QString& request) { received << request; });
        }
        return std::move(claim.listener);
    }

    // A later start, which never becomes the app, claiming from a thread of its own while the
    // event loop serves the listener.
    handover::Outcome sendWhileServing(const std::string& request) {
        std::optional<handover::Outcome> outcome;
        std::thread sender([&] {
            outcome = LinkListener::claim(socket(), request, [] { return false; }, &LinkListener::kernelPeerUid, 5000)
                          .outcome;
        });
        test::spinUntil([&] { return outcome.has_value(); }, 10s);
        // Once joined, the thread has stored its outcome, so the optional can be dereferenced
        // below. Destroying a std::thread that was not joined would terminate the program.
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

    // The arguments after the program name are searched in order and the first link wins, so #a is
    // returned and #b ignored. The scheme matches in upper case too, but the text comes back as it
    // was typed.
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

TEST_F(LinkHandoverTest, RequestsReachTheListenerOfTheSameUserThroughItsPrivateFolder) {
    bool asked = false;
    const auto noApp = LinkListener::claim(socket(), kLink.toStdString(), [&] {
        asked = true;
        return false;
    });
    EXPECT_EQ(noApp.outcome, handover::Outcome::noInstance);
    EXPECT_TRUE(asked) << "with nothing listening, the start decides whether it becomes the app";
    EXPECT_EQ(noApp.listener, nullptr);
    EXPECT_FALSE(std::filesystem::exists(socket())) << "no socket for a start that stays out";

    auto listener = listen();
    ASSERT_TRUE(listener);
    EXPECT_EQ(test::fileMode(QString::fromStdString(socket().parent_path().string())), 0700);
    EXPECT_EQ(test::fileMode(QString::fromStdString(socket().string())) & 0777, 0600);

    EXPECT_EQ(sendWhileServing(kLink.toStdString()), handover::Outcome::delivered);
    EXPECT_EQ(sendWhileServing(""), handover::Outcome::delivered) << "a plain start";
    EXPECT_EQ(received, (QStringList{kLink, QString()}));

    // A start that would become the app finds the live one and hands over instead.
    asked = false;
    std::optional<LinkListener::Claim> second;
    // The callback notes that it was asked and would say yes. It must not run, because claim has
    // to find the live listener before it raises the question of becoming the app; otherwise a
    // second instance could take over the socket.
    std::thread starting([&] { second = LinkListener::claim(socket(), "", [&] { return asked = true; }); });
    ASSERT_TRUE(test::spinUntil([&] { return second.has_value(); }, 10s));
    starting.join();
    EXPECT_EQ(second->outcome, handover::Outcome::delivered);
    EXPECT_EQ(second->listener, nullptr);
    EXPECT_FALSE(asked);

    listener.reset();
    EXPECT_FALSE(std::filesystem::exists(socket())) << "the socket goes with its instance";
}

TEST_F(LinkHandoverTest, APeerOfAnotherUserIsRefused) {
    // The injected lookup reports a user id one above the test's own, which stands for another
    // user without needing a second account. The sender must learn of the refusal, and its request
    // must not reach the app.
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
        // bind creates the socket file, and closing the descriptor does not remove it. Since
        // nothing listens, connecting fails even though the file exists. claim must take that as
        // no instance, and a start that becomes the app must then be able to use the same path.
        ASSERT_EQ(::bind(dead, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(dead);
    }
    ASSERT_TRUE(std::filesystem::exists(socket()));
    EXPECT_EQ(LinkListener::claim(socket(), kLink.toStdString(), [] { return false; }).outcome,
              handover::Outcome::noInstance);

    auto listener = listen();
    ASSERT_TRUE(listener);
    EXPECT_EQ(sendWhileServing(kLink.toStdString()), handover::Outcome::delivered);
    EXPECT_EQ(received, QStringList{kLink});
}

TEST_F(LinkHandoverTest, StartsThatCameBeforeTheAppServesAreAnsweredOnceItDoes) {
    // After claim the socket already listens, so the kernel queues connections, but nothing reads
    // or answers them until serve is called.
    auto claim = LinkListener::claim(socket(), "", [] { return true; });
    ASSERT_TRUE(claim.listener);
    // Connected and sent while the app is still starting: the line waits in the socket's queue.
    const int early = rawClient(socket(), kLink.toStdString() + "\n");
    claim.listener->serve([this](const QString& request) { received << request; });
    ASSERT_TRUE(test::spinUntil([&] { return !received.isEmpty(); }, 10s));
    EXPECT_EQ(received, QStringList{kLink});
    char answer[3] = {};
    // No event loop runs during this blocking read, so the answer must already have been sent when
    // the wait above ends. MSG_WAITALL holds out for the full three bytes.
    EXPECT_EQ(::recv(early, answer, sizeof(answer), MSG_WAITALL), 3);
    EXPECT_EQ(std::string(answer, 3), "ok\n");
    ::close(early);
}

TEST_F(LinkHandoverTest, OneLineOfAtMostTheLimitIsTaken) {
    auto listener = listen();
    ASSERT_TRUE(listener);
    const std::string longest(handover::kMaxLink, 'a');
    // The limit counts the line without its newline: kMaxLink letters and a newline are taken, and
    // one letter more is refused. In the third case the listener must give up without ever seeing
    // a newline, instead of buffering on.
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
        // The read must not block, because the listener needs this thread's event loop to make
        // progress. recv gives -1 while nothing has arrived and 0 once the listener has closed, so
        // the loop gathers the answer until the hang-up, which follows a taken line too.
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
    // Runs the project's own install step for the desktop component, with a folder inside the
    // temporary one as prefix, so the entry can be checked against a known path.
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
    // The entry names the program by its full path under the prefix given at install time. A
    // desktop replaces %u with the opened link, which then arrives as an argument of the kind
    // startLink looks for.
    EXPECT_TRUE(lines.contains(QStringLiteral("Exec=") + prefix + QStringLiteral("/bin/quilvpn %u")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Type=Application")));
}


}  // namespace
}  // namespace quil::host
