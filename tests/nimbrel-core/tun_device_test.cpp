/*
 * Checks on a live Linux network stack that a tunnel interface appears with its address and routes
 * and is gone after closing. The single test first starts itself again in a fresh network
 * namespace, with an environment variable telling the inner run to do the real work. That run
 * exercises TunDevice directly, closes it, then has a worker CoreEngine bring up a tunnel of its
 * own. The helpers start processes, capture command output and look up interface addresses, so the
 * checks rely on what the kernel reports.
 */
#include "nimbrel-core/tun_device.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "nimbrel-core/core_engine.h"
#include "nimbrel-core/private_file.h"

extern char** environ;

namespace nimbrel {
namespace {

using nlohmann::ordered_json;

constexpr const char* kInsideMarker = "NIMBREL_TEST_IN_NETNS";

// Runs a program and answers its exit status (-1 when it could not run).
int run(std::vector<std::string> arguments, bool inside = false) {
    // The pointers lead into the strings of the by-value parameter, which must stay untouched
    // until the spawn.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The strings are all in place before their pointers are taken below, since growing the vector
    // could move them and leave envp dangling.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    if (inside)
        environment.push_back(std::string(kInsideMarker) + "=1");
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Captures standard output only, so a caller that wants error text adds 2>&1 to the command. A
// pipe that cannot be opened gives an empty string.
std::string output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    ::pclose(pipe);
    return out;
}

std::string ipv4Of(const std::string& name) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    std::string address;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may list entries without an address, so the null check has to come before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            name != entry->ifa_name) {
            continue;
        }
        char host[NI_MAXHOST];
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                          NI_NUMERICHOST) == 0) {
            address = host;
        }
    }
    ::freeifaddrs(list);
    return address;
}

void expectRoutedThrough(const std::string& name) {
    for (const char* probe : {"1.1.1.1", "8.8.8.8", "172.19.0.2"}) {
        const auto route = output(std::string("ip -o -4 route get ") + probe + " 2>&1");
        // "ip route get" asks the kernel which route it would pick, without sending traffic. The
        // space after the name keeps "utun1" from matching "utun10".
        EXPECT_NE(route.find("dev " + name + " "), std::string::npos) << probe << ": " << route;
    }
}

// The device and the worker's start touch the machine's network, so they run only inside a
// private network namespace: the test re-runs itself under unshare(1) when it may.
TEST(TunDeviceTest, WorkerCoreCreatesTheTunnelWithItsRoutesAndRemovesItOnStop) {
    if (std::getenv(kInsideMarker) == nullptr) {
        // Running "true" under unshare is a trial: it shows whether a namespace can be created
        // before the test depends on it.
        if (::geteuid() != 0 || run({"unshare", "--net", "true"}) != 0) {
            GTEST_SKIP() << "needs root and network namespaces";
        }
        // The link is resolved here because, once unshare is running, /proc/self/exe would name
        // unshare instead of this test binary.
        const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
        // The filter repeats this test's name, so rename both together: by default gtest exits
        // with 0 when a filter matches nothing, and the outer run would pass untested.
        EXPECT_EQ(run({"unshare", "--net", self,
                       "--gtest_filter=TunDeviceTest."
                       "WorkerCoreCreatesTheTunnelWithItsRoutesAndRemovesItOnStop"},
                      true),
                  0);
        return;
    }

    TunDevice device;
    const auto opened = device.open(1400);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_EQ(*opened, TunDevice::Outcome::Created);
    EXPECT_TRUE(device.name().starts_with("utun"));
    EXPECT_EQ(ipv4Of(device.name()), "172.19.0.1");
    expectRoutedThrough(device.name());
    // The name is copied before close() so that the lookup does not depend on what name() answers
    // afterwards.
    const std::string first = device.name();
    device.close();
    // if_nametoindex answers 0 when no interface has that name.
    EXPECT_EQ(::if_nametoindex(first.c_str()), 0u);

    test::TempFolder folder;
    CoreEngine engine(CoreFolders{folder.path(), folder.path(), folder.path()}, CoreRole::Worker,
                      {});
    // The tunnel is switched on before start(), which is expected to create it.
    ASSERT_EQ(engine.changeOptions(R"({"enable-tun": true})").kind, MessageKind::Empty);
    const auto started = engine.start(StartCommand{{}, "trojan://p@h.example:443", {}});
    ASSERT_EQ(started.state, CoreState::Started) << started.message;
    const auto name = engine.tunnelInterface();
    expectRoutedThrough(name);
    const auto config = ordered_json::parse(
        PrivateFile::read(folder.path() / "data/current-config.json", 1 << 20).value());
    // The stored configuration must name the same interface the engine reports.
    EXPECT_EQ(config["inbounds"][0]["interface_name"], name);
    engine.stop();
    EXPECT_EQ(::if_nametoindex(name.c_str()), 0u);
}

}  // namespace
}  // namespace nimbrel
