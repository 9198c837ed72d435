#include "service/service_server.h"

#include "tests/service/service_test_client.h"

#include <gtest/gtest.h>

#include <future>

namespace quil::service {
namespace {

using test::Answer;

const std::string kPolicy = "/api/access/v1/releases/macos";

class ServiceServerTest : public ::testing::Test {
protected:
    ServiceFixture fixture;
    test::ServiceClient client{fixture};
};

TEST_F(ServiceServerTest, AStatusFaultAnswersForItsCountThenTheServiceAgain) {
    fixture.arm({.method = "GET", .path = kPolicy, .times = 2, .status = 503, .errorKey = "maintenance"});
    for (int i = 0; i < 2; ++i) {
        const Answer answer = client.get(kPolicy);
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.error(), "maintenance");
    }
    EXPECT_EQ(client.get(kPolicy).status, 200);
    EXPECT_EQ(client.post(kPolicy, "{}").status, 405) << "a fault is per method";
}

TEST_F(ServiceServerTest, BodyAndHeaderFaultsReshapeTheRealAnswer) {
    client.acceptAnyAnswer();
    fixture.arm({.method = "GET", .path = kPolicy, .times = 1, .headers = {{"Content-Type", "text/plain"}, {"Retry-After", "7"}}});
    const Answer retyped = client.get(kPolicy);
    EXPECT_EQ(retyped.contentType, "text/plain");
    EXPECT_EQ(retyped.header("Retry-After"), "7");
    EXPECT_TRUE(retyped.json().is_object()) << "the body is the real one";

    fixture.arm({.method = "GET", .path = kPolicy, .times = 1, .malformedBody = true});
    const Answer malformed = client.get(kPolicy);
    EXPECT_EQ(malformed.status, 200);
    EXPECT_TRUE(malformed.json().is_discarded());

    fixture.arm({.method = "GET", .path = kPolicy, .times = 1, .status = 403, .errorKey = "x", .bodySize = 16385});
    const Answer large = client.get(kPolicy);
    EXPECT_EQ(large.status, 403);
    EXPECT_EQ(large.body.size(), 16385u);
    EXPECT_TRUE(large.json().is_object());
}

TEST_F(ServiceServerTest, ACutAnswerEndsTheConnectionAfterItsBytes) {
    fixture.arm({.method = "GET", .path = kPolicy, .times = 1, .cutAfter = 10});
    httplib::SSLClient raw(fixture.host(), fixture.port());
    raw.set_ca_cert_path(fixture.caPath().c_str());
    raw.enable_server_certificate_verification(true);
    std::string received;
    const auto result = raw.Get(kPolicy, [&](const char* data, std::size_t length) {
        received.append(data, length);
        return true;
    });
    EXPECT_FALSE(result) << "the body ended early";
    EXPECT_EQ(received.size(), 10u);
    EXPECT_EQ(client.get(kPolicy).status, 200);
}

TEST_F(ServiceServerTest, AHeldAnswerWaitsForTheRelease) {
    fixture.hold();
    fixture.arm({.method = "GET", .path = kPolicy, .times = 1, .hold = ServiceFault::Hold::head});
    auto answer = std::async(std::launch::async, [this]() { return test::ServiceClient(fixture).get(kPolicy); });
    // The request arrives and is logged, but nothing comes back until the release.
    while (fixture.requests().empty()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    fixture.release();
    EXPECT_EQ(answer.get().status, 200);
}

TEST_F(ServiceServerTest, TheRequestLogKeepsWhatWasSentAndAnswered) {
    client.post("/api/access/v1/seen", R"({"device":{}})", "application/json", {{"X-Test", "1"}});
    const auto requests = fixture.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/access/v1/seen");
    EXPECT_EQ(requests[0].body, R"({"device":{}})");
    EXPECT_EQ(requests[0].header("x-test"), "1");
    EXPECT_EQ(requests[0].status, 401);
}

}  // namespace
}  // namespace quil::service
