/*
 * Talks to a MixedPortProxy over real loopback sockets and checks tunnelling, byte counts, error
 * answers and shutdown. Each test starts the proxy on port 0 and uses the port that start returns.
 * Where an echo server is needed it is declared before the proxy and so outlives it: its
 * destructor waits for the tunnel's far end to close.
 */
#include "nimbrel-core/mixed_port_proxy.h"

#include <gtest/gtest.h>

#include "core_test_support.h"

namespace nimbrel {
namespace {

using test::connectLoopback;
using test::readUntil;

TEST(MixedPortProxyTest, ConnectRelaysBothWaysAndCountsBytes) {
    test::EchoServer echo;
    MixedPortProxy proxy;
    const auto port = proxy.start(0);
    ASSERT_TRUE(port.has_value()) << port.error();

    const int client = connectLoopback(*port);
    ASSERT_GE(client, 0);
    // "ping" travels in the same send as the request head, so the proxy has to forward bytes it
    // may have read along with the head.
    const std::string request =
        "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nHost: x\r\n\r\nping";
    ::send(client, request.data(), request.size(), 0);
    const auto answer = readUntil(client, "ping");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nping")) << answer;
    ::close(client);
    proxy.stop();
    // Four bytes each way is "ping" alone; neither the CONNECT head nor the proxy's 200 answer is
    // counted.
    EXPECT_EQ(proxy.uplinkTotal(), 4);
    EXPECT_EQ(proxy.downlinkTotal(), 4);
}

TEST(MixedPortProxyTest, AnswersRequestsItDoesNotServe) {
    MixedPortProxy proxy;
    const auto port = proxy.start(0);
    ASSERT_TRUE(port.has_value());
    // Nothing listens there, so the connection attempt fails and gives 502, while the malformed
    // targets are turned down with 400; 99999 exceeds the largest port, 65535.
    const int closedPort = test::freeLoopbackPort();
    struct Case {
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"GET http://example.com/ HTTP/1.1\r\n\r\n", "HTTP/1.1 405"},
        {"CONNECT nohost HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"CONNECT 127.0.0.1:99999 HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"CONNECT 127.0.0.1:" + std::to_string(closedPort) + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502"},
    };
    for (const auto& c : cases) {
        const int client = connectLoopback(*port);
        ASSERT_GE(client, 0);
        ::send(client, c.request.data(), c.request.size(), 0);
        EXPECT_TRUE(readUntil(client, "\r\n\r\n").starts_with(c.status)) << c.request;
        ::close(client);
    }
}

TEST(MixedPortProxyTest, StopClosesOpenTunnels) {
    test::EchoServer echo;
    MixedPortProxy proxy;
    const auto port = proxy.start(0);
    ASSERT_TRUE(port.has_value());
    const int client = connectLoopback(*port);
    const std::string request =
        "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n";
    ::send(client, request.data(), request.size(), 0);
    ASSERT_TRUE(readUntil(client, "\r\n\r\n").starts_with("HTTP/1.1 200"));
    proxy.stop();
    char byte = 0;
    // A result of 0 is an orderly end of stream; a reset connection would give -1.
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
    ::close(client);
    EXPECT_EQ(connectLoopback(*port), -1);
}

}  // namespace
}  // namespace nimbrel
