#include "app/core/http/http_client_provider.h"

#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace quil {
namespace {

TEST(HttpClientProviderTest, UsesTheAppsUserAgentAndFollowsTheMixedPort) {
    test::FakeClock clock;
    AppInfoEntity info{.version = QStringLiteral("3.4.5"), .operatingSystem = QStringLiteral("macos")};
    Container container({.overrides = {appInfoProvider.overrideWithValue(info)}, .scheduler = &clock});
    test::runTask(container.future(appInfoProvider).task());

    auto client = container.read(httpClientProvider);
    EXPECT_EQ(client->proxyPort(), MixedPortOption::kDefaultPort) << "the current value at once";

    test::TestOrigin origin;
    origin.script("/p", test::ScriptedReply::ok("x"));
    const int unused = test::closedLoopbackPort();
    container.notifier(mixedPortProvider)->set(unused);
    EXPECT_EQ(client->proxyPort(), unused);
    EXPECT_EQ(container.read(httpClientProvider), client) << "a port change keeps the client";

    QTemporaryDir folder;
    test::runTask(client->download(origin.url(QStringLiteral("/p")), folder.filePath(QStringLiteral("p")), {}));
    EXPECT_EQ(origin.requests().at(0).header("User-Agent"), info.userAgent().toStdString());
}

}  // namespace
}  // namespace quil
