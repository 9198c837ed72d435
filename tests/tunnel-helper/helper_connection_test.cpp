#include "tunnel-helper/helper_connection.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "helper_test_support.h"
#include "tunnel-helper/helper_files.h"
#include "tunnel-helper/peer_verifier.h"
#include "tunnel-helper/pidfd.h"
#include "tunnel-helper/tunnel_session.h"

namespace quil::helper {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// This test process as a checked client. Non-dumpable, as the app makes itself, or no frame of
// it would be served.
VerifiedPeer thisProcess() {
    ::prctl(PR_SET_DUMPABLE, 0);
    VerifiedPeer peer;
    peer.pid = ::getpid();
    peer.uid = ::geteuid();
    peer.pidfd = std::make_shared<UniqueFd>(Pidfd::open(::getpid()));
    peer.executable = ProcessInspection::executable(::getpid()).value();
    peer.startTime = ProcessInspection::startTime(::getpid()).value();
    return peer;
}

// Whose code this test process may run: root's files, and the test program's own folder, which
// root need not own.
FileTrust thisProcessTrust() {
    return {{std::filesystem::read_symlink("/proc/self/exe").parent_path()}};
}

// Reads one line from the client's end, or none when the helper closed it.
std::optional<Json> readFrame(int fd) {
    std::string line;
    char byte = 0;
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 20000) == 1 && ::read(fd, &byte, 1) == 1) {
        if (byte == '\n') {
            return Json::parse(line);
        }
        line.push_back(byte);
    }
    return std::nullopt;
}

const std::string kHealth =
    Json{{"id", 7}, {"method", "health"}, {"params", Json::object()}}.dump() + "\n";

// A connection whose checked client is this test process: the client's end and the helper's.
struct CheckedConnection {
    UniqueFd client;
    std::shared_ptr<HelperConnection> connection;
};

// The connection hands its check the sender the kernel names for each read; what the helper's
// check makes of a sender is PeerVerifier's (below), which needs root to read this process once
// it is non-dumpable. Here a sender is served when it is this process.
CheckedConnection checkedConnection() {
    int ends[2];
    const int on = 1;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0 ||
        ::setsockopt(ends[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    return {UniqueFd(ends[0]),
            std::make_shared<HelperConnection>(
                UniqueFd(ends[1]),
                [self = ::getpid()](const ucred& sender) -> std::optional<std::string> {
                    if (sender.pid != self) {
                        return "a frame sent by process " + std::to_string(sender.pid);
                    }
                    return std::nullopt;
                })};
}

// Enough of a session to answer health calls.
std::shared_ptr<TunnelSession> healthSession() {
    SessionEnvironment environment;
    environment.interfaces = std::make_shared<test::FakeNetworkInterfaces>();
    environment.dnsStore = std::make_shared<test::FakeDnsStore>();
    return TunnelSession::create(environment, [](const std::string&) {});
}

TEST(HelperConnectionTest, ServesFramesOfTheCheckedProcessAndEndsAtAnotherSender) {
    auto [client, connection] = checkedConnection();
    std::atomic<bool> invalidated{false};
    const auto session = healthSession();
    connection->resume({20s, [session] { return HelperConnection::Claim(session); }},
                       [&] { invalidated = true; });

    EXPECT_EQ(readFrame(client.get()), Json({{"notice", "ready"}}));
    HelperFiles::writeAll(client.get(), kHealth);
    EXPECT_EQ(readFrame(client.get()),
              Json({{"id", 7}, {"result", {{"version", 5}, {"workerRunning", false}}}}));

    // The same connection, written by a child of the checked process.
    const pid_t child = ::fork();
    if (child == 0) {
        const bool written = ::write(client.get(), kHealth.data(), kHealth.size()) > 0;
        ::_exit(written ? 0 : 1);
    }
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(readFrame(client.get()), std::nullopt) << "nothing answered, connection closed";
    EXPECT_TRUE(test::waitUntil([&] { return invalidated.load(); }));
}

// Only a whole first call from the checked process claims the session, and only within its
// time; whatever else comes first ends the connection with nothing claimed and nothing answered.
// A call that finds the slot taken is told so before the end; no other refusal says anything.
TEST(HelperConnectionTest, OnlyTheCheckedProcessesFirstCallInTimeClaimsTheSession) {
    using Refusal = HelperConnection::Refusal;
    // Where a case is meant to be served, the limit is a margin that a machine busy at three
    // times its cores meets; where it is meant to run out, none is given.
    const struct {
        const char* name;
        std::string sent;
        bool byChild;
        std::chrono::milliseconds limit;
        std::optional<Refusal> refusal;
        bool served;
    } cases[] = {
        {"a call in time", kHealth, false, 20s, std::nullopt, true},
        {"nothing", "", false, 0ms, std::nullopt, false},
        {"part of a call", kHealth.substr(0, 10), false, 0ms, std::nullopt, false},
        {"a frame that is not a call", "{\"id\": 1}\n", false, 20s, std::nullopt, false},
        {"a call from another process", kHealth, true, 20s, std::nullopt, false},
        {"a call while the slot is taken", kHealth, false, 20s, Refusal::slotTaken, false},
        {"a call while the helper stops", kHealth, false, 20s, Refusal::helperStopping, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, connection] = checkedConnection();
        const auto session = healthSession();
        // The reader thread may outlive a failed case.
        auto claims = std::make_shared<std::atomic<int>>(0);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // Sent before the connection serves: where its time is none, the connection may have
        // ended before the ready notice is read, and a write after it would race that end.
        if (c.byChild) {
            const pid_t child = ::fork();
            if (child == 0) {
                const auto written = ::write(client.get(), c.sent.data(), c.sent.size());
                ::_exit(written > 0 ? 0 : 1);
            }
            ::waitpid(child, nullptr, 0);
        } else if (!c.sent.empty()) {
            HelperFiles::writeAll(client.get(), c.sent);
        }
        connection->resume({c.limit,
                            [claims, session, refusal = c.refusal]() -> HelperConnection::Claim {
                                ++*claims;
                                if (refusal) {
                                    return std::unexpected(*refusal);
                                }
                                return session;
                            }},
                           [ended] { *ended = true; });
        connection.reset();

        ASSERT_EQ(readFrame(client.get()), Json({{"notice", "ready"}}));
        if (c.served) {
            EXPECT_EQ(readFrame(client.get()),
                      Json({{"id", 7}, {"result", {{"version", 5}, {"workerRunning", false}}}}));
            EXPECT_EQ(*claims, 1);
            client.reset();
        } else {
            if (c.refusal == Refusal::slotTaken) {
                EXPECT_EQ(readFrame(client.get()), Json({{"notice", "busy"}}));
            }
            EXPECT_EQ(readFrame(client.get()), std::nullopt) << "closed unanswered";
            EXPECT_EQ(*claims, c.refusal ? 1 : 0);
        }
        EXPECT_TRUE(test::waitUntil([&] { return ended->load(); }));
    }
}

TEST(PeerVerifierTest, SenderMustBeTheCheckedProcessUnchanged) {
    // As the helper: the page table of a non-dumpable process is root's to read.
    if (!test::isRoot()) {
        GTEST_SKIP() << "the helper checks non-dumpable clients, which needs root";
    }
    const auto peer = thisProcess();
    const ucred self{::getpid(), ::geteuid(), ::getegid()};
    auto otherExecutable = peer;
    otherExecutable.executable.inode += 1;
    auto laterProcess = peer;
    laterProcess.startTime += 1;
    auto otherUser = self;
    otherUser.uid += 1;
    const struct {
        const char* name;
        VerifiedPeer peer;
        ucred sender;
        bool served;
    } cases[] = {
        {"the checked process", peer, self, true},
        {"no credentials", peer, ucred{0, 0, 0}, false},
        {"another process", peer, ucred{::getppid(), ::geteuid(), ::getegid()}, false},
        {"another user", peer, otherUser, false},
        {"since then another executable", otherExecutable, self, false},
        {"another process with the same id", laterProcess, self, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!PeerVerifier::sender(c.peer, c.sender, thisProcessTrust()).has_value(),
                  c.served);
    }
}

}  // namespace
}  // namespace quil::helper
