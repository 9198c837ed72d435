// The scripted fake core client that the core service's tests stand on.
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_core_client.h"
#include "tests/support/fake_hello_client.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

TEST(FakeCoreClientTest, AnswersFromItsScriptAndRecordsRequests) {
    test::FakeCoreClient client;
    ncore::CoreInfoResponse already;
    already.set_messagetype(ncore::ALREADY_STARTED);
    // Scripted outcomes are used up in the order they were queued: the first call gets the reply,
    // the second the error, and the third finds nothing left and gets the default STARTED reply.
    client.startScript.enqueueReply(already);
    client.startScript.enqueueGrpcError(GrpcError::kUnavailable, QStringLiteral("down"));

    ncore::StartRequest request;
    request.set_configpath("/p");
    EXPECT_EQ(test::runTask(client.start(request, CallOptions::withDeadline(20s))).messagetype(),
              ncore::ALREADY_STARTED);
    EXPECT_THROW(test::runTask(client.start(request, {})), GrpcError);
    EXPECT_EQ(test::runTask(client.start(request, {})).corestate(), ncore::STARTED) << "default";
    // The call that threw is counted too, so a request is recorded whatever its outcome.
    ASSERT_EQ(client.startScript.callCount(), 3u);
    EXPECT_EQ(client.startScript.calls()[0].request.configpath(), "/p");
    EXPECT_EQ(client.startScript.calls()[0].options.deadline, 20s);
}

TEST(FakeCoreClientTest, HeldCallWaitsForReleaseOrItsDeadline) {
    FakeClock clock;
    test::FakeHelloClient hello(&clock);
    hello.helloScript.enqueueHold();
    hello.helloScript.enqueueHold();
    auto first = test::startTask(hello.hello(2s));
    auto second = test::startTask(hello.hello(2s));
    // Both calls have to reach the script before anything is released; the pending count of two
    // confirms that they did.
    FakeClock::drain();
    EXPECT_EQ(hello.helloScript.pendingCount(), 2u);
    // The release must come before the clock moves. It answers the earlier held call, and the two
    // second advance then expires the one still waiting. Advancing first would bring both calls to
    // their deadline.
    hello.helloScript.releaseNext({});
    clock.advance(2s);
    EXPECT_NO_THROW(test::waitReady(first));
    try {
        test::waitReady(second);
        FAIL() << "the deadline passed";
    } catch (const GrpcError& error) {
        EXPECT_EQ(error.code(), GrpcError::kDeadlineExceeded);
    }
    EXPECT_EQ(hello.helloScript.lastCall().request.name(), "Quilmar");
    EXPECT_EQ(hello.helloScript.pendingCount(), 0u);
}

TEST(FakeCoreClientTest, StreamsDeliverWhatTheTestPushesUntilCancelled) {
    test::FakeCoreClient client;
    std::vector<std::int64_t> uplinks;
    std::vector<int> codes;
    bool done = false;
    auto sub = client.getSystemInfoStream({}).listen(
        [&](const ncore::SystemInfo& info) { uplinks.push_back(info.uplink()); },
        [&](const ErrorPtr& error) { codes.push_back(*error->rpcStatus()); }, [&] { done = true; });
    ncore::SystemInfo info;
    info.set_uplink(5);
    client.systemInfoStream.add(info);
    client.systemInfoStream.failWithGrpc(GrpcError::kUnavailable);
    // Nothing runs the event loop between the pushes and these checks, so the fake has to deliver
    // inside the add and fail calls themselves. A failure both reports its error and ends the
    // stream.
    EXPECT_EQ(uplinks, std::vector<std::int64_t>{5});
    EXPECT_EQ(codes, std::vector<int>{GrpcError::kUnavailable});
    EXPECT_TRUE(done);

    auto again = client.getSystemInfoStream({}).listen([&](const ncore::SystemInfo&) {});
    // One active listener, not two, shows that the failed stream dropped its first listener. That
    // ending is not counted as a cancel either, which is why the cancel count below is one while
    // both requests stay recorded.
    EXPECT_EQ(client.systemInfoStream.activeListeners(), 1u);
    again.cancel();
    EXPECT_EQ(client.systemInfoStream.activeListeners(), 0u);
    EXPECT_EQ(client.systemInfoStream.cancelCount(), 1);
    EXPECT_EQ(client.systemInfoStream.requests().size(), 2u);
}

}  // namespace
}  // namespace quil
