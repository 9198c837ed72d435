/*
 * Runs the gRPC core and hello clients against a real test server on a local port, to check what
 * reaches the server and what comes back to the caller. The round trip tests run once over plain
 * text and once over mutual TLS; the fixture starts the server first, builds a channel to its port
 * and wraps that in a client. Unary calls are driven to completion as tasks, while streams report
 * into a recorder that the test polls until a condition holds. The remaining tests build their own
 * channels to cover an unreachable port, the authorization header, port limits and error text.
 */
#include "app/nimbrelcore/grpc/grpc_core_client.h"

#include "app/core/async/main_thread.h"
#include "app/nimbrelcore/grpc/core_channel_factory.h"
#include "app/nimbrelcore/grpc/grpc_error.h"
#include "app/nimbrelcore/grpc/grpc_hello_client.h"
#include "app/nimbrelcore/grpc/pinned_tls_credentials.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_certificate.h"
#include "tests/support/test_core_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::TestCertificate;
using test::TestCoreServer;

enum class Transport { plainText, mutualTls };

// What a listener saw of a stream, and on which thread.
template <typename T>
struct Seen {
    std::vector<T> items;
    std::vector<ErrorPtr> errors;
    bool done = false;
    // The flag is sticky: one callback on another thread sets it and later callbacks cannot clear
    // it.
    bool offMainThread = false;

    // The callbacks capture this object's address, so it must not move and must outlive the
    // listening. The tests declare it before the subscription, which is therefore destroyed first.
    StreamListener<T> listener() {
        return StreamListener<T>{[this](const T& item) {
                                     offMainThread |= !isMainThread();
                                     items.push_back(item);
                                 },
                                 [this](const ErrorPtr& error) {
                                     offMainThread |= !isMainThread();
                                     errors.push_back(error);
                                 },
                                 [this]() {
                                     offMainThread |= !isMainThread();
                                     done = true;
                                 }};
    }
};

// Turns an expected failure into its status code, checking on the way that both accessors of the
// error agree. An exception of another type passes through and fails the test. An unexpected
// success is recorded as a failure and yields 0, the gRPC code for OK.
template <typename T>
int grpcCode(QCoro::Task<T> task) {
    try {
        test::runTask(std::move(task));
    } catch (const GrpcError& error) {
        EXPECT_EQ(error.kindName(), "GrpcError");
        EXPECT_EQ(error.rpcStatus(), error.code());
        return error.code();
    }
    ADD_FAILURE() << "the call succeeded";
    return 0;
}

// A loopback port nothing listens on.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which asks the kernel to pick a free one at bind. The name lookup reads
    // that choice back, and closing the socket leaves the port without a listener, so a connection
    // to it is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The kernel stores the port in network byte order, so it is converted before use as a number.
    return ntohs(address.sin_port);
}

// The same round trips over the in-process core's plain channel and the worker's mutual TLS.
class CoreRoundTripTest : public ::testing::TestWithParam<Transport> {
protected:
    // The framework builds a new fixture for each test, so server counters and held or failing
    // calls do not leak between tests. The server has to exist before the channel, because its
    // port is known only then.
    void SetUp() override {
        if (GetParam() == Transport::plainText) {
            m_server = TestCoreServer::plainText();
            m_channel = CoreChannelFactory::plainText(m_server->port(), {});
        } else {
            // No IP address in the server certificate: the pinned-certificate rule admits it.
            const auto serverCert = TestCertificate::server();
            const auto clientCert = TestCertificate::client();
            // Each side is given the other's certificate: the server gets the client's to accept,
            // and the credentials below get the server's as the pin.
            m_server = TestCoreServer::mutualTls(
                {serverCert.certificatePem, serverCert.keyPem, clientCert.certificatePem});
            PinnedTlsCredentials credentials(serverCert.certificatePem, clientCert.certificatePem,
                                             clientCert.keyPem);
            m_channel = CoreChannelFactory::mutualTls(m_server->port(), credentials);
        }
        m_client = std::make_shared<GrpcCoreClient>(m_channel);
    }

    // Members are destroyed in reverse order, so the client and the channel go away before the
    // server they talk to.
    std::unique_ptr<TestCoreServer> m_server;
    std::shared_ptr<grpc::Channel> m_channel;
    std::shared_ptr<GrpcCoreClient> m_client;
};

INSTANTIATE_TEST_SUITE_P(Transports, CoreRoundTripTest,
                         ::testing::Values(Transport::plainText, Transport::mutualTls),
                         [](const auto& info) {
                             // The returned text becomes the suffix of the test name, where the
                             // framework does not accept spaces or punctuation.
                             return info.param == Transport::plainText ? "PlainText" : "MutualTls";
                         });

TEST_P(CoreRoundTripTest, UnaryCallCarriesRequestAndReplyBackToTheEventLoop) {
    ncore::StartRequest request;
    request.set_configpath("/tmp/profile.json");
    request.set_configname("Home");
    // The client and request are passed as parameters instead of captured, because a coroutine
    // copies its parameters into its own frame, while captures stay in the lambda object and die
    // with it.
    auto result = test::runTask(
        [](std::shared_ptr<GrpcCoreClient> client,
           ncore::StartRequest request) -> QCoro::Task<std::pair<ncore::CoreInfoResponse, bool>> {
            auto reply = co_await client->start(std::move(request), CallOptions::withDeadline(20s));
            // The thread is sampled straight after the await, so the flag tells where the reply
            // resumed the coroutine.
            co_return std::make_pair(reply, isMainThread());
        }(m_client, request));
    EXPECT_EQ(result.first.corestate(), ncore::STARTED);
    EXPECT_EQ(result.first.message(), "Home");
    EXPECT_TRUE(result.second) << "the reply resumes the caller on the event loop";
    EXPECT_EQ(m_server->lastStartConfigPath(), "/tmp/profile.json");
}

TEST_P(CoreRoundTripTest, ExpiredDeadlineFailsWithDeadlineExceeded) {
    // Connect first, so the short deadline is spent on the call rather than the handshake.
    test::runTask(GrpcHelloClient(m_channel).hello(10s));
    // Holding starts only after the hello has finished, since that is a unary call as well.
    m_server->holdUnaryCalls(true);
    ncore::ParseRequest request;
    request.set_content("vless://x");
    EXPECT_EQ(grpcCode(m_client->parse(request, CallOptions::withDeadline(200ms))),
              GrpcError::kDeadlineExceeded);
    // The deadline travels to the server, which sees the call end too.
    test::waitUntil([&] { return m_server->deadlineExceededCalls() == 1; });
}

TEST_P(CoreRoundTripTest, ServerFailureKeepsItsCodeAndMessage) {
    // The scripted failure uses code 3, which gRPC names INVALID_ARGUMENT. The printed form below
    // combines the number, that name and the server's message.
    m_server->failNextCall(3, "bad link");
    try {
        test::runTask(m_client->parse(ncore::ParseRequest(), CallOptions::withDeadline(10s)));
        FAIL() << "the call succeeded";
    } catch (const GrpcError& error) {
        EXPECT_EQ(error.code(), 3);
        EXPECT_EQ(error.message(), QStringLiteral("bad link"));
        EXPECT_EQ(error.toString(), QStringLiteral("GrpcError (3 INVALID_ARGUMENT): bad link"));
    }
}

TEST_P(CoreRoundTripTest, StreamDeliversItemsInOrderThenEnds) {
    m_server->setStreamItems(3);
    Seen<ncore::SystemInfo> seen;
    auto subscription = m_client->getSystemInfoStream({}).listen(seen.listener());
    test::waitUntil([&] { return seen.done; });
    ASSERT_EQ(seen.items.size(), 3u);
    // The server's items carry their index, so 0/0, 1/10 and 2/20 in this order show that none was
    // lost, repeated or swapped.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen.items[i].uplink(), i);
        EXPECT_EQ(seen.items[i].downlink(), 10 * i);
    }
    EXPECT_TRUE(seen.errors.empty());
    EXPECT_FALSE(seen.offMainThread);
}

TEST_P(CoreRoundTripTest, StreamCancelledFromTheAppEndsCleanly) {
    m_server->setStreamItems(1);
    // The server keeps the stream open after its single item, so only the cancel can end it.
    m_server->endStreams(false);
    Seen<ncore::LogMessage> seen;
    ncore::LogRequest request;
    request.set_level(ncore::WARNING);
    auto subscription = m_client->logListener(request).listen(seen.listener());
    test::waitUntil([&] { return seen.items.size() == 1; });
    EXPECT_EQ(seen.items[0].level(), ncore::WARNING);

    subscription.cancel();
    test::waitUntil([&] { return m_server->cancelledStreams() == 1; });
    test::waitUntil([&] { return m_server->openStreams() == 0; });
    // Callbacks already queued on the event loop get their chance to run here; without this, a
    // late error or end would slip past the two checks below.
    test::FakeClock::drain();
    EXPECT_TRUE(seen.errors.empty()) << "a cancel is not a failure";
    EXPECT_FALSE(seen.done) << "nothing reaches a listener that cancelled";
}

TEST_P(CoreRoundTripTest, EachListeningIsItsOwnCall) {
    m_server->setStreamItems(2);
    auto stream = m_client->coreInfoListener({});
    Seen<ncore::CoreInfoResponse> first;
    Seen<ncore::CoreInfoResponse> second;
    // One stream object is listened to twice. Two full sets of two items show that each listener
    // had its own call instead of sharing one.
    auto a = stream.listen(first.listener());
    auto b = stream.listen(second.listener());
    test::waitUntil([&] { return first.done && second.done; });
    EXPECT_EQ(first.items.size(), 2u);
    EXPECT_EQ(second.items.size(), 2u);
    EXPECT_EQ(second.items[1].corestate(), ncore::STARTED);
}

TEST_P(CoreRoundTripTest, HelloGreetsAsQuilmar) {
    GrpcHelloClient hello(m_channel);
    test::runTask(hello.hello(2s));
    EXPECT_EQ(m_server->helloNames(), std::vector<std::string>{"Quilmar"});
}

TEST(CoreChannelTest, UnreachableCoreGivesUnavailableForCallsAndStreams) {
    // Creating the channel does not connect, so the refusal shows up only in the calls made on it.
    // The stream reports it as exactly one error and then ends.
    auto channel = CoreChannelFactory::plainText(closedPort(), {});
    GrpcHelloClient hello(channel);
    EXPECT_EQ(grpcCode(hello.hello(5s)), GrpcError::kUnavailable);

    GrpcCoreClient client(channel);
    Seen<ncore::CoreInfoResponse> seen;
    auto subscription = client.coreInfoListener({}).listen(seen.listener());
    test::waitUntil([&] { return seen.done; });
    ASSERT_EQ(seen.errors.size(), 1u);
    ASSERT_NE(seen.errors[0].as<GrpcError>(), nullptr);
    EXPECT_EQ(seen.errors[0]->rpcStatus(), GrpcError::kUnavailable);
    EXPECT_TRUE(seen.items.empty());
}

TEST(CoreChannelTest, PlainTextChannelAuthorisesEveryCallAndStreamWithItsSecret) {
    const std::string secret(100, 'k');
    struct Case {
        std::string secret;
        std::string expected;
    };
    const Case cases[] = {{secret, "Bearer " + secret}, {"", ""}};
    for (const auto& c : cases) {
        auto server = TestCoreServer::plainText();
        server->setStreamItems(1);
        auto channel = CoreChannelFactory::plainText(server->port(), c.secret);
        test::runTask(GrpcHelloClient(channel).hello(10s));
        GrpcCoreClient client(channel);
        test::runTask(client.stop({}, CallOptions::withDeadline(10s)));
        Seen<ncore::CoreInfoResponse> seen;
        auto subscription = client.coreInfoListener({}).listen(seen.listener());
        // Waiting for the end guarantees that the server has seen the stream before its records
        // are read.
        test::waitUntil([&] { return seen.done; });
        // Three entries are expected because the hello, the stop and the stream each send their
        // own header.
        EXPECT_EQ(server->authorizations(), std::vector<std::string>(3, c.expected))
            << c.secret.size();
    }
}

// Valid TCP ports run from 1 to 65535, so these are the nearest values outside on either side.
TEST(CoreChannelTest, PortOutsideTheRangeIsRefused) {
    EXPECT_THROW(CoreChannelFactory::plainText(0, {}), ArgumentError);
    EXPECT_THROW(CoreChannelFactory::plainText(65536, {}), ArgumentError);
}

TEST(GrpcErrorTest, NamesItsCodeAndFallsBackToUnknown) {
    EXPECT_EQ(GrpcError::codeName(14), QStringLiteral("UNAVAILABLE"));
    EXPECT_EQ(GrpcError::codeName(16), QStringLiteral("UNAUTHENTICATED"));
    // The gRPC codes end at 16, so 17 is the first number without a name of its own.
    EXPECT_EQ(GrpcError::codeName(17), QStringLiteral("UNKNOWN"));
    // With no message the text ends at the bracket, without the colon that precedes a message.
    EXPECT_EQ(GrpcError(4, {}).toString(), QStringLiteral("GrpcError (4 DEADLINE_EXCEEDED)"));
}

}  // namespace
}  // namespace quil
