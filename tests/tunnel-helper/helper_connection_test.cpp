#include "tunnel-helper/helper_connection.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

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

// This test process as a checked client.
VerifiedPeer thisProcess() {
    VerifiedPeer peer;
    peer.pid = ::getpid();
    peer.uid = ::geteuid();
    peer.pidfd = std::make_shared<UniqueFd>(Pidfd::open(::getpid()));
    peer.executable = ProcessInspection::executable(::getpid()).value();
    peer.startTime = ProcessInspection::startTime(::getpid()).value();
    return peer;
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

TEST(HelperConnectionTest, ServesFramesOfTheCheckedProcessAndEndsAtAnotherSender) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd client(ends[0]);
    const int on = 1;
    ASSERT_EQ(::setsockopt(ends[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    const auto peer = thisProcess();
    auto connection = std::make_shared<HelperConnection>(
        UniqueFd(ends[1]), [peer](const ucred& sender) { return PeerVerifier::sender(peer, sender); });
    SessionEnvironment environment;
    environment.interfaces = std::make_shared<test::FakeNetworkInterfaces>();
    environment.dnsStore = std::make_shared<test::FakeDnsStore>();
    std::atomic<bool> invalidated{false};
    connection->resume(TunnelSession::create(environment, [](const std::string&) {}),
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

TEST(PeerVerifierTest, SenderMustBeTheCheckedProcessUnchanged) {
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
        EXPECT_EQ(!PeerVerifier::sender(c.peer, c.sender).has_value(), c.served);
    }
}

}  // namespace
}  // namespace quil::helper
