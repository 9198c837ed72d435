#include "service/service_server.h"

#include "tests/service/service_test_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quil::service {
namespace {

using test::Answer;

const std::string kPolicy = "/api/access/v1/releases/macos";

constexpr std::size_t kChunk = 64 * 1024;

class ServiceServerTest : public ::testing::Test {
protected:
    struct Flood {
        std::size_t sent = 0;
        Answer answer;
    };

    // Sends `head`, then `piece` again and again up to 300 MB, until the service answers or ends
    // the connection: how much of the pieces went in, and the answer.
    Flood flood(const std::string& head, const std::string& piece) {
        constexpr std::size_t kMost = 300 * 1024 * 1024;
        test::RawClient raw(fixture);
        Flood flood;
        bool open = raw.send(head);
        while (open && flood.sent < kMost) {
            open = raw.send(piece);
            flood.sent += open ? piece.size() : 0;
        }
        flood.answer = raw.answer();
        return flood;
    }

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

// Without any login, a chunked body as large as the client likes: the service stops reading it
// once it passes what the route takes, so it never holds more than that. Lines the client never
// ends (a chunk's size, a header, the request's target) end with the connection's share. What
// the client got in is bounded by the connection's buffers, not by what it sent; reading on to
// the end would have taken all 300 MB.
TEST_F(ServiceServerTest, AFloodIsRefusedAsSoonAsItPassesWhatTheRequestMayHold) {
    constexpr std::size_t kBuffered = 16 * 1024 * 1024;
    const httplib::Headers chunked{{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}};
    const std::string chunk = "10000\r\n" + std::string(kChunk, ' ') + "\r\n";
    const std::string endless(kChunk, 'a');
    std::string shortLines;
    while (shortLines.size() < kChunk) {
        shortLines += "X-A: b\r\n";
    }
    const struct {
        const char* name;
        std::string head;
        std::string piece;
        int status;
        const char* error;
    } cases[] = {
        {"a body to a 16 KiB route", test::requestText("POST", "/api/access/v1/activate", chunked),
         chunk, 413, "payload_too_large"},
        {"a body to the 1 MiB route", test::requestText("POST", "/support/speed/upload", chunked),
         chunk, 413, "payload_too_large"},
        {"a body to no route", test::requestText("POST", "/nowhere", chunked), chunk, 404,
         "not_found"},
        {"a body with PUT", test::requestText("PUT", kPolicy, chunked), chunk, 405,
         "method_not_allowed"},
        {"a body with PRI", test::requestText("PRI", kPolicy, chunked), chunk, 405,
         "method_not_allowed"},
        {"a chunk size line",
         test::requestText("POST", "/api/access/v1/activate", chunked) + "1;x=", endless, 400,
         "invalid_request"},
        {"a header line", "GET /support/ping HTTP/1.1\r\nHost: localhost\r\nX-Pad: ", endless, 431,
         "request_header_fields_too_large"},
        {"short header lines", "GET /support/ping HTTP/1.1\r\nHost: localhost\r\n", shortLines, 431,
         "request_header_fields_too_large"},
        {"a request target", "GET /", endless, 414, "invalid_request"},
    };
    for (const auto& row : cases) {
        const Flood flood = this->flood(row.head, row.piece);
        EXPECT_LT(flood.sent, kBuffered) << row.name;
        EXPECT_EQ(flood.answer.status, row.status) << row.name;
        EXPECT_EQ(flood.answer.error(), row.error) << row.name;
    }
}

// A head may hold 48 lines and 16 KiB, about five times what the app sends; past either it is
// refused before anything else is read. The library keeps every header line it reads, at about
// fourteen times its size for short ones.
TEST_F(ServiceServerTest, HeadsPastTheirLinesOrBytesAreRefused) {
    const auto head = [](std::size_t lines, std::size_t lineBytes) {
        std::string text = "GET /support/ping HTTP/1.1\r\nHost: localhost\r\n";
        for (std::size_t line = 1; line < lines; ++line) {
            const std::string name = "X-Pad-" + std::to_string(line) + ": ";
            text += name + std::string(lineBytes - name.size() - 2, 'v') + "\r\n";
        }
        return text + "\r\n";
    };
    const struct {
        const char* name;
        std::string head;
        int status;
    } cases[] = {
        {"as many lines as a head may hold", head(ServiceServer::kHeadLines, 40), 200},
        {"a line more", head(ServiceServer::kHeadLines + 1, 40), 431},
        {"15 KiB in four lines", head(4, 5000), 200},
        {"20 KiB in five lines", head(5, 5000), 431},
    };
    for (const auto& row : cases) {
        test::RawClient raw(fixture);
        ASSERT_TRUE(raw.send(row.head)) << row.name;
        const Answer answer = raw.answer();
        EXPECT_EQ(answer.status, row.status) << row.name;
        if (row.status == 431) {
            EXPECT_EQ(answer.error(), "request_header_fields_too_large") << row.name;
        }
    }
}

// Eight TLS connections trickling a header line each second and two dozen that never start TLS
// (four times the eight threads the listener had), while an ordinary request is made. With
// eight threads the trickling heads held every one for as long as they went on, below the
// library's per-read limit, and the ordinary request went unanswered until its client gave up.
TEST_F(ServiceServerTest, SlowAndIdleClientsLeaveTheServiceAnsweringOthers) {
    std::vector<std::unique_ptr<test::RawClient>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<test::RawClient>(fixture));
        slow.back()->send("GET /support/ping HTTP/1.1\r\nHost: localhost\r\n");
    }
    std::vector<std::unique_ptr<test::IdleConnection>> idle;
    for (int i = 0; i < 24; ++i) {
        idle.push_back(std::make_unique<test::IdleConnection>(fixture));
    }
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    // The attack's own pace: it ends as soon as the answer is in.
    std::thread trickle([&]() {
        std::unique_lock lock(mutex);
        while (!answered.wait_for(lock, std::chrono::seconds(1), [&]() { return done; })) {
            for (auto& client : slow) {
                client->send("X-A: b\r\n");
            }
        }
    });
    const Answer answer = test::ServiceClient(fixture).get("/support/ping");
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    answered.notify_all();
    trickle.join();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "ok");
}

// Chunks are joined into the body the route reads, up to its cap.
TEST_F(ServiceServerTest, AChunkedBodyWithinTheCapReachesTheRoute) {
    const std::string claim = test::claimFor(fixture.demoInvitationToken()).dump();
    std::string chunked;
    for (std::size_t at = 0; at < claim.size(); at += 7) {
        const std::string piece = claim.substr(at, 7);
        char size[8];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        chunked += std::string(size) + "\r\n" + piece + "\r\n";
    }
    test::RawClient raw(fixture);
    ASSERT_TRUE(raw.send(test::requestText("POST", "/api/access/v1/activate",
                                           {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
                                           chunked + "0\r\n\r\n")));
    const Answer answer = raw.answer();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(answer.json().contains("grant"));
}

}  // namespace
}  // namespace quil::service
