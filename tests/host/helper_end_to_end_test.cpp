// The tunnel end to end: the app's worker channel, the host's helper channel, the real helper
// with its core worker, the stand-in core with its TUN device, routes and DNS entry. It needs root and runs inside private
// network and mount namespaces, so nothing of the machine's own network or files is touched; it
// skips where those cannot be made.
#include "app/core/platform/method_channel.h"
#include "app/core/time/clock.h"
#include "app/nimbrelcore/core_interface_mac_os.h"
#include "app/nimbrelcore/core_rpc_factory.h"
#include "app/nimbrelcore/mac_worker_lifecycle.h"
#include "app/nimbrelcore/nimbrel_core_loader.h"
#include "host/helper_channel_handler.h"
#include "host/native_handlers.h"
#include "host/native_host.h"
#include "tests/support/async_test_util.h"
#include "tunnel-helper/shared/helper_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

namespace quil::host {
namespace {

using namespace std::chrono_literals;
using OrderedJson = nlohmann::ordered_json;

constexpr const char* kInsideMarker = "QUIL_HELPER_END_TO_END_INSIDE";
constexpr uid_t kNobody = 65534;
const QString kChannel = QString::fromLatin1(HelperChannelHandler::kChannel);
const std::filesystem::path kHelperFolder = helper_paths::kHelperFolder;
const std::filesystem::path kAppFolder = "/run/quil-app";

constexpr const char* kProfile = R"({"outbounds":[{"type":"vless","tag":"Quil",
    "server":"api.example.net","server_port":443,"uuid":"6c1f2a3b-1234-4abc-9def-0123456789ab",
    "tls":{"enabled":true,"server_name":"api.example.net","insecure":false},
    "transport":{"type":"xhttp","path":"/x","mode":"auto"}}]})";

// Starts a program with this process's environment, less the test framework's own variables
// (a shard setting there could leave the inner run with nothing to run), and `extraEnvironment`;
// `prepare` runs in the child between fork and exec (async-signal-safe calls only).
pid_t spawn(std::vector<std::string> arguments, const std::function<void()>& prepare = {},
            std::vector<std::string> extraEnvironment = {}) {
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!std::string_view(*variable).starts_with("GTEST_")) {
            envp.push_back(*variable);
        }
    }
    for (auto& variable : extraEnvironment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (prepare) {
            prepare();
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// In a child before exec: killed when the test program's thread that started it ends, even if
// the test program is killed itself (a runner's time limit).
void endWithParent() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(std::vector<std::string> arguments) {
    return waitFor(spawn(std::move(arguments)));
}

// Waits for a child that leads its own process group, at most until `limit`. Whatever the
// child leaves behind in its group (the helper, its worker, the relays) is killed before the
// child is reaped, so the group's id cannot have been reused by then. -1 when it was too slow.
int waitForGroup(pid_t leader, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        ended = ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) ==
                    0 &&
                info.si_pid == leader;
        if (!ended) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ::kill(-leader, SIGKILL);
    const int code = waitFor(leader);
    return ended ? code : -1;
}

// What keeps this machine from running the test in namespaces of its own, or none. Some
// containers allow the namespaces but not a TUN device in them; in a user namespace "root" may
// not become the unprivileged user the app runs as.
std::optional<std::string> namespaceObstacle() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            ::_exit(1);
        }
        const int device = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        const char name[] = "utun%d";
        for (std::size_t i = 0; i < sizeof name; ++i) {
            request.ifr_name[i] = name[i];
        }
        if (device < 0 || ::ioctl(device, TUNSETIFF, &request) != 0) {
            ::_exit(2);
        }
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    switch (pid > 0 ? waitFor(pid) : 1) {
        case 0:
            return std::nullopt;
        case 2:
            return "no TUN device in a private network namespace here";
        case 3:
            return "root here cannot run the app's side as an unprivileged user";
        default:
            return "private network and mount namespaces are not available here";
    }
}

// Names, not entries: the system lists an interface once per address it holds (link layer,
// IPv4, IPv6), so one tunnel shows up as several entries.
std::set<std::string> tunnelInterfaces() {
    std::set<std::string> names;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (std::string(entry->ifa_name).starts_with("utun")) {
                names.emplace(entry->ifa_name);
            }
        }
        ::freeifaddrs(list);
    }
    return names;
}

std::size_t entriesIn(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(folder, ignored);
         it != std::filesystem::directory_iterator(); ++it) {
        ++count;
    }
    return count;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

// The core worker's process id: the child of `helper` started with "--core-worker". Only the
// helper's own children count: the process list is the whole machine's, where other test
// programs may run workers of their own.
std::optional<pid_t> workerProcess(pid_t helper) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (command) state ppid ...": the command may hold spaces and parentheses.
        const auto stat = readFile(entry.path() / "stat");
        const auto afterCommand = stat.rfind(')');
        if (afterCommand == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(afterCommand + 1));
        std::string state;
        pid_t parent = -1;
        fields >> state >> parent;
        if (parent == helper &&
            readFile(entry.path() / "cmdline").find(std::string("--core-worker") + '\0') !=
                std::string::npos) {
            return std::stoi(name);
        }
    }
    return std::nullopt;
}

void bringLoopbackUp() {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ::ioctl(control, SIOCGIFFLAGS, &request);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(control, SIOCSIFFLAGS, &request), 0);
    ::close(control);
}

class HelperEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(kInsideMarker) == nullptr) {
            return;
        }
        // Only this namespace sees these: the helper's folder and socket start empty.
        ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
        ASSERT_EQ(::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0);
        ASSERT_EQ(::mkdir(kHelperFolder.c_str(), 0700), 0);
        bringLoopbackUp();
        m_relay = signedRelay();

        // Whatever ends this test program, the helper goes with it; its worker follows once its
        // input closes.
        m_helper = spawn({QUIL_TUNNEL_HELPER_BINARY}, [] { endWithParent(); });
        ASSERT_TRUE(eventually(
            [] { return std::filesystem::exists(helper_paths::kSocketPath); }));

        installNativeHandlers(m_host, [this] { return connectThroughRelay(); }, [] {});
        // The app's own folders and profile, on the namespace's /run like everything else.
        ASSERT_TRUE(std::filesystem::create_directories(kAppFolder));
        std::ofstream(kAppFolder / "profile.json") << kProfile;
        const auto folder = QString::fromStdString(kAppFolder.string());
        ASSERT_EQ(test::runTask(m_core->setup({folder, folder, folder}, false)), QString());
    }

    void TearDown() override {
        if (m_helper > 0) {
            ::kill(m_helper, SIGTERM);
            waitFor(m_helper);
        }
        for (const pid_t relay : m_relays) {
            ::kill(relay, SIGTERM);
            waitFor(relay);
        }
    }

    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // The helper admits only a non-root client signed as the app: a copy of the relay program,
    // signed with the build's development identity and run as nobody.
    std::filesystem::path signedRelay() {
        const std::filesystem::path folder = "/run/quil-relay";
        std::filesystem::create_directories(folder);
        const auto relay = folder / "relay";
        std::filesystem::copy_file(QUIL_TEST_PEER_BINARY, relay);
        std::filesystem::permissions(relay, std::filesystem::perms(0755));
        const std::string keys = std::string(QUIL_SIGNING_DIR) + "/local.tarsen.quilvpn";
        EXPECT_EQ(run({"/usr/bin/openssl", "cms", "-sign", "-binary", "-nosmimecap", "-outform",
                       "DER", "-in", relay.string(), "-out", relay.string() + ".sig", "-signer",
                       keys + ".pem", "-inkey", keys + ".key"}),
                  0);
        return relay;
    }

    int connectThroughRelay() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return -1;
        }
        const int child = ends[1];
        m_relays.push_back(spawn({m_relay.string(), helper_paths::kSocketPath}, [child] {
            ::dup2(child, 0);
            ::dup2(child, 1);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                ::setuid(kNobody) != 0) {
                ::_exit(126);
            }
        }));
        ::close(child);
        return ends[0];
    }

    OrderedJson invoke(const QString& method, OrderedJson arguments = nullptr) {
        return test::runTask(
            MethodChannel(kChannel, m_host).invoke(method, std::move(arguments), 22s));
    }

    // Connects as the app does: the worker channel prepares a worker through the native side and
    // the helper, says hello over mutual TLS, starts the core on the helper's copy of the profile
    // and has the network activated. The session's id.
    std::string connect() {
        const auto profile = QString::fromStdString((kAppFolder / "profile.json").string());
        EXPECT_EQ(test::runTask(m_core->setupBackground(profile)), CoreStatus::started());
        const auto sessionId = m_core->lifecycle().currentSessionId().value_or(QString());
        EXPECT_EQ(m_core->configPath(),
                  QString::fromStdString(
                      (kHelperFolder / sessionId.toStdString() / "profile.json").string()));
        ncore::StartRequest start;
        start.set_configname("Quil");
        const auto started = test::runTask(m_core->startCore(std::move(start)));
        EXPECT_EQ(started.corestate(), ncore::STARTED) << started.message();
        EXPECT_EQ(started.messagetype(), ncore::EMPTY);
        return sessionId.toStdString();
    }

    void expectCleanedUp(const std::string& sessionId) {
        EXPECT_EQ(entriesIn(kHelperFolder / "dns"), 0u) << "DNS entry left";
        EXPECT_TRUE(tunnelInterfaces().empty()) << "tunnel interface left";
        EXPECT_FALSE(std::filesystem::exists(kHelperFolder / sessionId)) << "session folder left";
    }

    // The native side outlives the core interface, which unhooks itself from it.
    NativeHost m_host;
    CoreRpcFactory m_rpc;
    NimbrelCoreLoader m_loader{
        [] { return NimbrelCoreNativeLibrary::open(QStringLiteral(NIMBREL_CORE_LIBRARY)); }};
    std::shared_ptr<CoreInterfaceMacOS> m_core = std::make_shared<CoreInterfaceMacOS>(
        m_host, SystemClock::instance(), SystemClock::instance(), m_loader, m_rpc);
    std::filesystem::path m_relay;
    pid_t m_helper = -1;
    std::vector<pid_t> m_relays;
};

TEST_F(HelperEndToEndTest, TunnelUpAndDownThroughTheRealHelper) {
    if (std::getenv(kInsideMarker) == nullptr) {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the helper runs as root";
        }
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "no TUN device here";
        }
        if (const auto obstacle = namespaceObstacle()) {
            GTEST_SKIP() << *obstacle;
        }
        char self[PATH_MAX] = {};
        ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The same test again, inside namespaces of its own and as the leader of a process
        // group that holds everything it starts.
        const pid_t inner = spawn(
            {self, std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
            [] {
                endWithParent();
                if (::setpgid(0, 0) != 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                    ::_exit(126);
                }
            },
            {std::string(kInsideMarker) + "=1"});
        ASSERT_GT(inner, 0);
        EXPECT_EQ(waitForGroup(inner, 300s), 0);
        return;
    }

    EXPECT_EQ(invoke(QStringLiteral("status"))["status"], HelperChannelHandler::kStatusEnabled);

    // Connect, activate, disconnect.
    const auto first = connect();
    EXPECT_EQ(tunnelInterfaces().size(), 1u);
    EXPECT_EQ(entriesIn(kHelperFolder / "dns"), 1u);
    EXPECT_TRUE(test::runTask(m_core->stop()));
    EXPECT_FALSE(m_core->hasWorkerChannel());
    expectCleanedUp(first);

    // The worker killed mid-session: the helper's notice reaches the app with the session's id,
    // and the app's recovery reports stopped only once its shutdown has been confirmed.
    std::vector<CoreStatus> statuses;
    auto subscription = m_core->nativeStatus().listen(
        [&statuses](const CoreStatus& status) { statuses.push_back(status); });
    const auto second = connect();
    const auto pid = workerProcess(m_helper);
    ASSERT_TRUE(pid.has_value());
    ::kill(*pid, SIGKILL);
    test::waitUntil([&] { return statuses.size() == 2; }, 30s);
    EXPECT_EQ(statuses[0], CoreStatus::stopping());
    EXPECT_EQ(statuses[1],
              CoreStatus::stopped(CoreAlert::startService,
                                  QString::fromUtf8(MacWorkerLifecycle::kLostMessage)));
    EXPECT_FALSE(m_core->hasWorkerChannel());
    expectCleanedUp(second);
    // The recovery's last steps resume on the event loop after it reported; they must have ended
    // before the app does, or their frames outlive it.
    test::waitUntil([&] {
        return m_core.use_count() == 1 && m_core->lifecycle().weak_from_this().use_count() == 1;
    });
}

}  // namespace
}  // namespace quil::host
