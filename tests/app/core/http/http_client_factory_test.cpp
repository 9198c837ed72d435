#include "app/core/http/http_client_factory.h"

#include "app/core/http/http_error.h"
#include "tests/support/async_test_util.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using test::ScriptedReply;
using test::TestOrigin;

TEST(HttpClientFactoryTest, ClientsTakeTheFactorysTrustAndMappingsAndTheCallersOwnOptions) {
    TestOrigin origin(TestOrigin::Transport::tls, {"service.quil.test"});
    origin.script("/", ScriptedReply::ok("secure"));
    const QString url = origin.urlWithHost(QStringLiteral("service.quil.test"), QStringLiteral("/"));
    const QString mapping = QStringLiteral("service.quil.test:%1:127.0.0.1").arg(origin.port());
    const HttpClientFactory factory(HttpClientOptions{.userAgent = "Base/1", .resolve = {mapping}, .extraCaPem = origin.caPem()});

    auto own = factory.make(HttpClientOptions{.userAgent = "Caller/2"});
    EXPECT_EQ(test::runTask(own->send(HttpRequest{.url = url})).body, "secure");
    auto plain = factory();
    EXPECT_EQ(test::runTask(plain->send(HttpRequest{.url = url})).body, "secure");
    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("User-Agent"), "Caller/2");
    EXPECT_EQ(requests[1].header("User-Agent"), "Base/1");

    // Without the authority the same name and mapping are refused.
    auto strict = HttpClientFactory().make(HttpClientOptions{.resolve = {mapping}});
    try {
        test::runTask(strict->send(HttpRequest{.url = url}));
        ADD_FAILURE() << "an unknown authority was trusted";
    } catch (const HandshakeException&) {
    }
}

TEST(HttpClientFactoryTest, ACallableFactoryHandsOutItsOwnClients) {
    int made = 0;
    const HttpClientFactory factory = [&made]() {
        ++made;
        return std::make_unique<HttpClient>(HttpClientOptions{.userAgent = "Counted/1"});
    };
    TestOrigin origin;
    origin.script("/", ScriptedReply::ok("x"));
    auto client = factory.make(HttpClientOptions{.userAgent = "Ignored/1"});
    test::runTask(client->send(HttpRequest{.url = origin.url()}));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(origin.requests().at(0).header("User-Agent"), "Counted/1");
}

}  // namespace
}  // namespace quil
