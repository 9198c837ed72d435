/*
 * Runs the expander on a file of lines, with a scripted local server answering the addresses in
 * it. The expander rewrites the file in place: a line that starts with an address is replaced by
 * the downloaded body, and other lines are kept but trimmed. The tests cover the order of the
 * results, the limit on parallel downloads, the choice of user agent and a file that cannot be
 * read.
 */
#include "app/features/profile/data/remote_line_expander.h"

#include "app/core/http/download_http_client.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_origin.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quil {
namespace {

using test::ScriptedReply;
using test::TestOrigin;

class RemoteLineExpanderTest : public ::testing::Test {
protected:
    // Writes the content, expands it and reads the same path again, since the result replaces the
    // input. Closing the file first flushes it, so the expander sees the full text.
    QString expand(const QString& content) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content.toUtf8());
        file.close();
        test::runTask(expander.expand(CancellationToken(), path));
        QFile back(path);
        EXPECT_TRUE(back.open(QIODevice::ReadOnly));
        return QString::fromUtf8(back.readAll());
    }
    // Returns the agent of the first request for the path, or nothing when the path was not
    // requested, so a missing download cannot pass for a match.
    std::optional<std::string> agentOf(const std::string& requestPath) const {
        for (const auto& request : origin.requests()) {
            if (request.path == requestPath) {
                return request.header("User-Agent");
            }
        }
        return std::nullopt;
    }

    test::FakeClock clock;
    TestOrigin origin;
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("id.tmp.json"));
    bool useXray = false;
    std::shared_ptr<DownloadHttpClient> client =
        std::make_shared<DownloadHttpClient>(QStringLiteral("QuilVPN/2.1 NimbrelNext/1.0"), clock);
    // The callback reads useXray when it is called, so a test can flip the flag without building a
    // new expander.
    RemoteLineExpander expander{client, [this]() { return useXray; }};
};

TEST_F(RemoteLineExpanderTest, RemoteLinesBecomeTheirTrimmedBodiesInOrder) {
    // Trimming affects the outer ends of the body: the newline between the two entries stays, so
    // this one address turns into two lines.
    origin.script("/a", ScriptedReply::ok("\n  vless://a@h:1#A\nvless://b@h:1#B  \n"));
    // Listed before /a but answered 50 ms late, so the expected order can come only from the
    // position in the file and not from the order of arrival.
    origin.script("/slow", ScriptedReply{.body = "trojan://c@h:1#C", .delay = std::chrono::milliseconds(50)});
    // A failed download leaves an empty line in its place, and the other lines are still expanded.
    origin.script("/gone", ScriptedReply::withStatus(404));

    const QString lines = QStringList{
        QStringLiteral("  # profile-title: Mode  "),
        origin.url(QStringLiteral("/slow")),
        origin.url(QStringLiteral("/a")),
        QStringLiteral(" ") + origin.url(QStringLiteral("/never")),
        origin.url(QStringLiteral("/gone")),
        QStringLiteral("ss://x@h:2#Plain\t"),
    }.join(u'\n');

    EXPECT_EQ(expand(lines),
              QStringList({QStringLiteral("# profile-title: Mode"),
                           QStringLiteral("trojan://c@h:1#C"),
                           QStringLiteral("vless://a@h:1#A\nvless://b@h:1#B"),
                           origin.url(QStringLiteral("/never")), QString(),
                           QStringLiteral("ss://x@h:2#Plain")})
                  .join(u'\n'));
    EXPECT_EQ(origin.hits("/never"), 0) << "a blank before the scheme makes it a plain line";
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{QStringLiteral("id.tmp.json")})
        << "the downloads of the remote lines are not left behind";
}

TEST_F(RemoteLineExpanderTest, ManyRemoteLinesAreFetchedFourAtATime) {
    QStringList lines;
    // Nine lines are enough to fill the four slots twice and leave one over. holdHead keeps the
    // replies back, so started downloads stay open and can be counted.
    for (int i = 0; i < 9; ++i) {
        const std::string route = "/held" + std::to_string(i);
        origin.script(route, ScriptedReply{.body = "line" + std::to_string(i), .holdHead = true});
        lines.append(origin.url(QString::fromStdString(route)));
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(lines.join(u'\n').toUtf8());
    file.close();

    // Started without waiting, because the task cannot finish until the test releases the replies.
    auto running = test::startTask(expander.expand(CancellationToken(), path));
    ASSERT_TRUE(test::spinUntil([&]() { return origin.requests().size() == 4; }));
    // Gives a fifth download every chance to start before the held ones are let go.
    EXPECT_FALSE(test::spinUntil([&]() { return origin.requests().size() > 4; },
                                 std::chrono::milliseconds(100)));
    // Lets the held replies go, which frees the slots for the five remaining lines.
    origin.release();
    test::waitReady(running);

    QFile back(path);
    ASSERT_TRUE(back.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(back.readAll()),
              QStringLiteral("line0\nline1\nline2\nline3\nline4\nline5\nline6\nline7\nline8"));
}

TEST_F(RemoteLineExpanderTest, XrayPreferenceChangesTheUserAgent) {
    origin.script("/p", ScriptedReply::ok("x"));
    expand(origin.url(QStringLiteral("/p")));
    EXPECT_EQ(agentOf("/p"), "QuilVPN/2.1 NimbrelNext/1.0") << "the client's default";

    useXray = true;
    // Uses a new path because agentOf returns the first match, which for /p would still be the
    // request with the default agent.
    origin.script("/q", ScriptedReply::ok("x"));
    expand(origin.url(QStringLiteral("/q")));
    EXPECT_EQ(agentOf("/q"), "QuilVPN/2.1 NimbrelNextX/1.0");
}

TEST_F(RemoteLineExpanderTest, UnreadableFileIsAnError) {
    // A file that cannot be read raises an exception to the caller instead of being treated as
    // empty.
    EXPECT_THROW(test::runTask(expander.expand(CancellationToken(),
                                               folder.filePath(QStringLiteral("missing.json")))),
                 FileSystemException);
}

}  // namespace
}  // namespace quil
