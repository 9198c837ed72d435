#include "app/core/http/download_http_client.h"

#include "app/core/http/http_error.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/full_backlog_listener.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/test_connect_proxy.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::ScriptedReply;
using test::TestOrigin;

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class DownloadHttpClientTest : public ::testing::Test {
protected:
    SharedFuture<HttpResponse> start(const QString& url, CancellationToken cancel = {},
                                     std::optional<QString> userAgent = std::nullopt) {
        return test::startTask(client->download(url, target, std::move(cancel), std::move(userAgent)));
    }

    // Waits for attempt `attempt` to fail and its retry wait to be set on the fake clock.
    bool retryWaitSet(const std::string& path, int attempt) {
        return test::spinUntil([&]() { return origin.hits(path) == attempt && clock.pendingTimers() == 1; });
    }

    FakeClock clock;
    TestOrigin origin;
    QTemporaryDir folder;
    QString target = folder.filePath(QStringLiteral("profiles/remote.json"));
    std::shared_ptr<DownloadHttpClient> client =
        std::make_shared<DownloadHttpClient>(QStringLiteral("QuilVPN/1.0"), clock);
};

TEST_F(DownloadHttpClientTest, UsesTheProxyOnlyWhileItsPortAnswers) {
    origin.script("/p", ScriptedReply::ok("profile"));
    test::TestConnectProxy proxy;

    EXPECT_EQ(client->proxyPort(), 0);
    test::waitReady(start(origin.url(QStringLiteral("/p"))));
    EXPECT_TRUE(proxy.targets().empty()) << "before a port arrives downloads go direct";

    test::LogCapture log;
    client->setProxyPort(proxy.port());
    EXPECT_TRUE(log.lines().contains(QStringLiteral("Debug|DownloadHttpClient|setting proxy port: [%1]").arg(proxy.port())))
        << log.lines().join(u'\n').toStdString();
    test::waitReady(start(origin.url(QStringLiteral("/p"))));
    EXPECT_EQ(proxy.targets().size(), 1u);
    EXPECT_EQ(readFile(target), "profile");

    client->setProxyPort(test::closedLoopbackPort());
    test::waitReady(start(origin.url(QStringLiteral("/p"))));
    EXPECT_EQ(proxy.targets().size(), 1u);
    EXPECT_EQ(origin.hits("/p"), 3);
}

struct RetryCase {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::vector<Duration> waits;  // expected waits before each retry
    std::optional<int> failedStatus;
    QByteArray finalBody;  // the file's content after a success
    bool succeeds = false;
};

ScriptedReply cutOff() {
    ScriptedReply reply = ScriptedReply::ok("partial-partial");
    reply.cutAfter = 7;
    return reply;
}

class DownloadRetryTest : public DownloadHttpClientTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(DownloadRetryTest, FollowsTheRetryTableOnTheBothRoute) {
    const RetryCase& row = GetParam();
    test::TestConnectProxy proxy;
    client->setProxyPort(proxy.port());
    origin.script("/r", row.replies);
    auto download = start(origin.url(QStringLiteral("/r")));

    for (std::size_t retry = 0; retry < row.waits.size(); ++retry) {
        ASSERT_TRUE(retryWaitSet("/r", static_cast<int>(retry) + 1)) << "retry " << retry + 1;
        clock.advance(row.waits[retry] - 1ms);
        EXPECT_EQ(clock.pendingTimers(), 1u) << "retry " << retry + 1 << " came early";
        clock.advance(1ms);
    }
    if (row.succeeds) {
        test::waitReady(download);
        EXPECT_EQ(readFile(target), row.finalBody);
    } else {
        try {
            test::waitReady(download);
            ADD_FAILURE() << "the download succeeded";
        } catch (const HttpException& error) {
            EXPECT_EQ(error.statusCode(), row.failedStatus);
        } catch (const SocketException&) {
            EXPECT_FALSE(row.failedStatus);
        }
        EXPECT_FALSE(QFile::exists(target)) << "a failed download leaves no partial file";
    }
    EXPECT_EQ(origin.hits("/r"), static_cast<int>(row.waits.size()) + 1);
    EXPECT_EQ(proxy.targets().size(), row.waits.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadRetryTest,
    ::testing::Values(
        RetryCase{"serviceUnavailable", {ScriptedReply::withStatus(503, "busy")}, {1s, 2s, 3s}, 503, {}, false},
        RetryCase{"notFound", {ScriptedReply::withStatus(404)}, {}, 404, {}, false},
        RetryCase{"brokenEveryTime", {cutOff()}, {1s, 2s, 3s}, std::nullopt, {}, false},
        RetryCase{"recovers",
                  {ScriptedReply::withStatus(429), cutOff(), ScriptedReply::ok("fresh")},
                  {1s, 2s},
                  std::nullopt,
                  "fresh",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadHttpClientTest, CancelDuringARetryWaitEndsAtOnce) {
    origin.script("/r", cutOff());
    CancellationSource cancel;
    auto download = start(origin.url(QStringLiteral("/r")), cancel.token());
    ASSERT_TRUE(retryWaitSet("/r", 1));
    cancel.cancel();
    EXPECT_THROW(test::waitReady(download), CancelledException);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_EQ(origin.hits("/r"), 1);
    EXPECT_FALSE(QFile::exists(target));
}

TEST_F(DownloadHttpClientTest, CancelMidTransferIsNotRetriedAndRemovesThePartialFile) {
    ScriptedReply stalled = ScriptedReply::ok("0123456789");
    stalled.stallAfter = 4;
    origin.script("/s", stalled);
    CancellationSource cancel;
    auto download = start(origin.url(QStringLiteral("/s")), cancel.token());
    ASSERT_TRUE(test::spinUntil([&]() { return QFile(target).size() == 4; }));
    cancel.cancel();
    EXPECT_THROW(test::waitReady(download), CancelledException);
    EXPECT_EQ(origin.hits("/s"), 1);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_FALSE(QFile::exists(target));
}

TEST_F(DownloadHttpClientTest, UserInfoAuthorizesOnlyItsOwnOrigin) {
    TestOrigin other;
    other.script("/elsewhere", ScriptedReply::ok("moved"));
    origin.script("/start", ScriptedReply::redirect(302, "/same"));
    origin.script("/same", ScriptedReply::redirect(307, other.url(QStringLiteral("/elsewhere")).toStdString()));
    const QString url = QStringLiteral("http://us%40er:p%3Ass@127.0.0.1:%1/start").arg(origin.port());

    test::waitReady(start(url, {}, QStringLiteral("Custom/2")));

    const std::string expected = "Basic " + QByteArray("us%40er:p%3Ass").toBase64().toStdString();
    const auto here = origin.requests();
    ASSERT_EQ(here.size(), 2u);
    for (const auto& request : here) {
        EXPECT_EQ(request.header("authorization"), expected) << request.path;
        EXPECT_EQ(request.header("User-Agent"), "Custom/2");
    }
    const auto there = other.requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_FALSE(there[0].header("authorization")) << "the credentials stay with their origin";
    EXPECT_EQ(readFile(target), "moved");

    test::waitReady(start(other.url(QStringLiteral("/elsewhere"))));
    EXPECT_FALSE(other.requests().at(1).header("authorization"));
    EXPECT_EQ(other.requests().at(1).header("User-Agent"), "QuilVPN/1.0");
}

TEST_F(DownloadHttpClientTest, PortProbeAnswersByConnecting) {
    test::TestConnectProxy listening;
    EXPECT_TRUE(test::runTask(client->isPortOpen(listening.port())));
    EXPECT_FALSE(test::runTask(client->isPortOpen(test::closedLoopbackPort()))) << "refused answers at once";
    EXPECT_FALSE(test::runTask(client->isPortOpen(0)));

    test::FullBacklogListener filtered;
    auto probe = test::startTask(client->isPortOpen(filtered.port()));
    clock.advance(4999ms);
    EXPECT_FALSE(probe.isReady());
    clock.advance(1ms);
    EXPECT_FALSE(test::waitReady(probe));
}

}  // namespace
}  // namespace quil
