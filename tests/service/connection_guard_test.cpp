#include "service/connection_guard.h"

#include "service/service_server.h"
#include "tests/service/service_test_client.h"

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <vector>

namespace quil::service {
namespace {

using namespace std::chrono_literals;
using test::Answer;

constexpr std::size_t kShare = ServiceServer::kConnectionsPerUser;
const std::string kPing = "/support/ping";

// Sockets made on this thread while it lives belong to `user`, as another local user's would.
class AsUser {
public:
    explicit AsUser(uid_t user) : m_previous(static_cast<uid_t>(::setfsuid(user))) {}
    ~AsUser() { ::setfsuid(m_previous); }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;

private:
    uid_t m_previous;
};

class ConnectionGuardTest : public ::testing::Test {
protected:
    std::size_t held() { return fixture.service().server().heldConnections(); }
    // `count` idle connections, each held by the service before the next is made; within the
    // user's share.
    std::vector<std::unique_ptr<test::IdleConnection>> idle(std::size_t count) {
        std::vector<std::unique_ptr<test::IdleConnection>> made;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t before = held();
            made.push_back(std::make_unique<test::IdleConnection>(fixture));
            EXPECT_TRUE(test::eventually([&]() { return held() > before; }));
        }
        return made;
    }

    ServiceFixture fixture;
};

// The deadlines read the fixture's clock: a request is overdue once the test moves the clock past
// its time, and the watchdog ends its connection at its next look, waking the read it is blocked
// in; no answer comes. Before, only the library's per-read limit (5 s of real time, then a 400)
// ended such a request, and a client sending a byte every few seconds was never ended.
TEST_F(ConnectionGuardTest, ARequestMustArriveWithinItsTime) {
    const std::string head = "GET /support/ping HTTP/1.1\r\nHost: localhost\r\n";
    const std::string uploadHead =
        "POST /support/speed/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
        "application/octet-stream\r\n"
        "Content-Length: 100\r\n\r\n";
    const struct {
        const char* name;
        std::string sent;
        std::chrono::milliseconds wait;
        std::string rest;  // sent after the wait, when the connection is still read
        int status;        // 0: ended without an answer
    } cases[] = {
        {"a head not finished", head, ServiceServer::kHeadTime, "", 0},
        {"a body not finished", uploadHead + std::string(10, 'x'), ServiceServer::kRequestTime, "",
         0},
        {"a head finished in time", head, ServiceServer::kHeadTime - 1s, "\r\n", 200},
        {"a body finished in time", uploadHead + std::string(10, 'x'),
         ServiceServer::kHeadTime - 1s, std::string(90, 'x'), 403},
    };
    for (const auto& row : cases) {
        test::RawClient raw(fixture);
        ASSERT_TRUE(raw.send(row.sent)) << row.name;
        fixture.clock().advance(row.wait);
        if (!row.rest.empty()) {
            EXPECT_TRUE(raw.send(row.rest)) << row.name;
        }
        EXPECT_EQ(raw.answer().status, row.status) << row.name;
    }

    ASSERT_TRUE(test::eventually([&]() { return held() == 0; }));
    test::IdleConnection idle(fixture);
    ASSERT_TRUE(test::eventually([&]() { return held() == 1; }));
    fixture.clock().advance(ServiceServer::kHeadTime);
    EXPECT_TRUE(idle.endedByService(10s))
        << "a connection that never starts TLS has a head time too";
}

// One local user holds at most its share of the listener's threads. Its newest connection goes
// before its oldest one still being read, so that its own ordinary requests still get through;
// when every one of them is being answered, the newcomer is refused instead.
TEST_F(ConnectionGuardTest, OneUserHoldsAtMostItsShare) {
    auto held = idle(kShare);
    ASSERT_EQ(this->held(), kShare);
    test::IdleConnection newest(fixture);
    ASSERT_TRUE(held.front()->endedByService(10s)) << "the oldest gives way";
    EXPECT_EQ(this->held(), kShare);
    EXPECT_FALSE(newest.endedByService());
    for (std::size_t i = 1; i < held.size(); ++i) {
        EXPECT_FALSE(held[i]->endedByService()) << i;
    }
    held.clear();
    ASSERT_TRUE(test::eventually([&]() { return this->held() == 1; }));

    fixture.hold();
    fixture.arm({.method = "GET",
                 .path = kPing,
                 .times = static_cast<int>(kShare),
                 .hold = ServiceFault::Hold::head});
    std::vector<std::future<Answer>> answers;
    for (std::size_t i = 0; i + 1 < kShare; ++i) {
        answers.push_back(std::async(std::launch::async,
                                     [this]() { return test::ServiceClient(fixture).get(kPing); }));
    }
    ASSERT_TRUE(test::eventually([&]() { return fixture.requests().size() == kShare - 1; }));
    answers.push_back(std::async(std::launch::async,
                                 [this]() { return test::ServiceClient(fixture).get(kPing); }));
    ASSERT_TRUE(newest.endedByService(10s)) << "the one still read gives way to the last request";
    ASSERT_TRUE(test::eventually([&]() { return fixture.requests().size() == kShare; }));

    httplib::SSLClient refused(fixture.host(), fixture.port());
    refused.enable_server_certificate_verification(false);
    EXPECT_FALSE(refused.Get(kPing)) << "every one of the user's connections is being answered";
    fixture.release();
    for (auto& answer : answers) {
        EXPECT_EQ(answer.get().status, 200);
    }
    EXPECT_EQ(test::ServiceClient(fixture).get(kPing).status, 200);
}

// Another local user's full share leaves this one's untouched: the share is counted per owner of
// the client's socket. Sockets of another owner can be made only with root's rights.
TEST_F(ConnectionGuardTest, EachUserHasAShareOfItsOwn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making another user's sockets needs root";
    }
    const auto ended = [](const auto& connections) {
        return std::ranges::count_if(
            connections, [](const auto& connection) { return connection->endedByService(); });
    };
    std::vector<std::unique_ptr<test::IdleConnection>> theirs;
    {
        const AsUser nobody(65534);
        theirs = idle(kShare);
        theirs.push_back(std::make_unique<test::IdleConnection>(fixture));
        theirs.push_back(std::make_unique<test::IdleConnection>(fixture));
    }
    ASSERT_TRUE(test::eventually([&]() { return ended(theirs) == 2; }))
        << "their two oldest give way";
    const auto ours = idle(kShare);
    EXPECT_EQ(held(), 2 * kShare);
    EXPECT_EQ(ended(ours), 0);
    EXPECT_EQ(ended(theirs), 2);
}

}  // namespace
}  // namespace quil::service
