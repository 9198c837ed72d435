#include "app/core/http/http_client_provider.h"

#include "app/core/preferences/shared_preferences_provider.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace quil {
namespace {

TEST(HttpClientProviderTest, UsesTheAppsUserAgentAndFollowsTheMixedPort) {
    test::FakeClock clock;
    AppInfoEntity info{.version = QStringLiteral("3.4.5"), .operatingSystem = QStringLiteral("macos")};
    auto store = std::make_shared<test::InMemoryKeyValueStore>();
    Container container({.overrides = {appInfoProvider.overrideWithValue(info),
                                       sharedPreferencesProvider.overrideWithValue(store)},
                         .scheduler = &clock});
    test::runTask(container.future(appInfoProvider).task());
    test::waitReady(container.future(sharedPreferencesProvider));

    auto client = container.read(httpClientProvider);
    EXPECT_EQ(client->proxyPort(), 24880) << "the current value at once";

    test::TestOrigin origin;
    origin.script("/p", test::ScriptedReply::ok("x"));
    const int unused = test::closedLoopbackPort();
    test::runTask(container.notifier(ConfigOptions::mixedPort)->update(unused));
    EXPECT_EQ(client->proxyPort(), unused);
    EXPECT_EQ(container.read(httpClientProvider), client) << "a port change keeps the client";

    QTemporaryDir folder;
    test::runTask(client->download(origin.url(QStringLiteral("/p")), folder.filePath(QStringLiteral("p")), {}));
    EXPECT_EQ(origin.requests().at(0).header("User-Agent"), info.userAgent().toStdString());
}

}  // namespace
}  // namespace quil
