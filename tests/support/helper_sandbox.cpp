/*
 * Runs the real tunnel helper against kernel state of its own. The program first starts a copy of
 * itself in new network and mount namespaces; only that copy may build a sandbox, which mounts
 * empty folders, signs a relay, starts the helper and waits until it accepts connections. Tests
 * then reach the helper through relays that have dropped root, and look at its effects through
 * /proc, the interface list and its folder. Child processes are kept as pids and have to be reaped
 * here, so much of the code is about waiting with a limit and killing without hitting a reused id.
 */
#include "tests/support/helper_sandbox.h"

#include "tunnel-helper/shared/helper_paths.h"
#include "quil_build_paths.h"

#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace quil::test {
namespace {

using namespace std::chrono_literals;

// `runInside` puts this in the copy's environment and `inside` checks just that it exists, so the
// value does not matter. Children of the copy inherit it too.
constexpr const char* kInsideMarker = "QUIL_HELPER_SANDBOX_INSIDE";
constexpr uid_t kNobody = 65534;
const std::filesystem::path kHelperFolder = helper_paths::kHelperFolder;

// Starts a program with this process's environment, less the test framework's own variables,
// and `extraEnvironment`; `prepare` runs in the child between fork and exec (async-signal-safe
// calls only).
pid_t spawn(std::vector<std::string> arguments, const std::function<void()>& prepare = {},
            std::vector<std::string> extraEnvironment = {}) {
    // Both pointer lists are built before the fork, because allocating memory in the child could
    // deadlock on a lock that another thread held. They point into the by-value parameters, which
    // live until exec.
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
    // Negative when the fork failed. A program that cannot be executed still yields a valid pid
    // and shows up later as exit code 127.
    return pid;
}

// In a child before exec: killed when the thread that started it ends, even if this program is
// killed itself (a runner's time limit).
void endWithParent() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// Blocks until the child ends and reaps it. An exit with 3 answers 3; an end by signal or a failed
// wait answers -1.
int waitFor(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first argument must be a full path, since execve does not search PATH.
int run(std::vector<std::string> arguments) {
    return waitFor(spawn(std::move(arguments)));
}

// Pids of 0 and below are skipped because kill would take them as a process group or as every
// process it can reach.
void stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        waitFor(pid);
    }
}

// Waits for a child that leads its own process group, at most until `limit`. Whatever the child
// leaves behind in its group is killed before the child is reaped, so the group's id cannot have
// been reused by then. -1 when it was too slow.
int waitForGroup(pid_t leader, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped, so its pid and group id stay taken. With
        // WNOHANG the call also answers 0 when nothing has ended yet; only si_pid, cleared before
        // each try, tells the two apart.
        ended = ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == leader;
        if (!ended) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ::kill(-leader, SIGKILL);
    // A leader that ran out of time was killed just above, so this wait ends soon; its code is
    // then replaced by -1.
    const int code = waitFor(leader);
    return ended ? code : -1;
}

// Real processes are waited for, bounded, never for a fixed time.
bool eventually(const std::function<bool()>& condition) {
    // The condition is tried before the clock is read, so it runs at least once. A condition that
    // blocks is not cut short by the limit.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void require(bool condition, const std::string& what) {
    if (!condition) {
        // Read before the message is put together, as that may change errno. Zero adds no reason
        // to the text, so steps that do not report through errno clear it first.
        const int error = errno;
        throw std::runtime_error("helper sandbox: " + what + " failed" +
                                 (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
    }
}

// A new network namespace starts with its loopback interface down.
void bringLoopbackUp() {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    require(control >= 0, "opening a control socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first because setting them replaces the whole set; only IFF_UP is added.
    bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(control);
    require(up, "bringing loopback up");
}

// Empty when the file cannot be opened, as happens when a process ends while /proc is being read.
// NUL bytes are kept.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

}  // namespace

std::optional<std::string> HelperSandbox::unavailableReason() {
    if (::geteuid() != 0) {
        return "the helper runs as root";
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "no TUN device here";
    }
    // The steps are tried for real in a child, so this process keeps its own namespaces and user.
    // The exit code names the step that failed: 1 namespaces, 2 TUN device, 3 dropping root.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            ::_exit(1);
        }
        const int device = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        // The kernel replaces %d with a free number, giving utun0 in an empty namespace. The
        // device is not persistent and goes when the child exits.
        const char name[] = "utun%d";
        for (std::size_t i = 0; i < sizeof name; ++i) {
            request.ifr_name[i] = name[i];
        }
        if (device < 0 || ::ioctl(device, TUNSETIFF, &request) != 0) {
            ::_exit(2);
        }
        // The user id goes last: once it is no longer root, the process may not change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    // A failed fork is treated like code 1 and ends in the default answer.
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

bool HelperSandbox::inside() {
    return std::getenv(kInsideMarker) != nullptr;
}

int HelperSandbox::runInside(const std::vector<std::string>& arguments, std::chrono::seconds limit) {
    char self[PATH_MAX] = {};
    if (::realpath("/proc/self/exe", self) == nullptr) {
        return -1;
    }
    std::vector<std::string> command{self};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const pid_t inner = spawn(
        std::move(command),
        [] {
            endWithParent();
            // Leading its own group lets `waitForGroup` kill everything the copy started. A new
            // mount namespace can still share mount events with the old one, so the whole tree is
            // made private; otherwise the sandbox's mounts could appear on the machine. A failure
            // here reaches the caller as exit code 126.
            if (::setpgid(0, 0) != 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                ::_exit(126);
            }
        },
        {std::string(kInsideMarker) + "=1"});
    return inner > 0 ? waitForGroup(inner, limit) : -1;
}

HelperSandbox::HelperSandbox() {
    // Outside the namespaces the mounts below would cover the machine's real folders.
    if (!inside()) {
        throw std::runtime_error("helper sandbox: made outside its namespaces");
    }
    // Only this namespace sees these: the helper's folder and socket start empty.
    require(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0, "mounting /run");
    require(::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") == 0, "mounting /var/lib");
    require(::mkdir(kHelperFolder.c_str(), 0700) == 0, "making the helper folder");
    bringLoopbackUp();

    const std::filesystem::path folder = "/run/quil-relay";
    std::filesystem::create_directories(folder);
    m_relay = folder / "relay";
    std::filesystem::copy_file(QUIL_TEST_PEER_BINARY, m_relay);
    // The relay is executed after root is dropped, so other users need read and execute rights.
    std::filesystem::permissions(m_relay, std::filesystem::perms(0755));
    const std::string keys = std::string(QUIL_SIGNING_DIR) + "/local.tarsen.quilvpn";
    // A failing openssl leaves errno alone here, and an old value would put a false reason in the
    // message.
    errno = 0;
    // Makes a detached signature over the exact bytes of the copy, stored beside it as relay.sig.
    // The copy must not change afterwards.
    require(run({"/usr/bin/openssl", "cms", "-sign", "-binary", "-nosmimecap", "-outform", "DER",
                 "-in", m_relay.string(), "-out", m_relay.string() + ".sig", "-signer",
                 keys + ".pem", "-inkey", keys + ".key"}) == 0,
            "signing the relay");

    // Comes last, so the helper finds its folder, the loopback and the signed relay in place. If
    // it throws, no destructor runs, and the helper ends through its parent-death signal.
    startHelper();
}

// Overwrites `m_helper`, so a helper that still runs has to be ended with `stopHelper` first.
void HelperSandbox::startHelper() {
    // Whatever ends this program, the helper goes with it; its worker follows once its input
    // closes.
    m_helper = spawn({QUIL_TUNNEL_HELPER_BINARY}, [] { endWithParent(); });
    errno = 0;
    // A socket left by a killed helper is there already; it serves once a connection is taken.
    require(m_helper > 0 && eventually([] {
                // Each try uses a fresh socket, and only a successful connect counts.
                const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, helper_paths::kSocketPath,
                             sizeof address.sun_path - 1);
                const bool served =
                    ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                ::close(probe);
                return served;
            }),
            "starting the helper");
}

// Call it only while a helper runs, as `m_helper` is otherwise -1, which kill does not take as a
// single process.
int HelperSandbox::stopHelper(int signal) {
    ::kill(m_helper, signal);
    const int status = waitFor(m_helper);
    // The pid is reaped and may be reused, so it is forgotten; the destructor then skips it.
    m_helper = -1;
    return status;
}

int HelperSandbox::runSecondHelper() {
    const pid_t second = spawn({QUIL_TUNNEL_HELPER_BINARY}, [] { endWithParent(); });
    siginfo_t info{};
    // Polls without reaping, as in `waitForGroup`, so that `waitFor` can still collect the exit
    // status.
    const bool ended = eventually([&] {
        info = {};
        return ::waitid(P_PID, static_cast<id_t>(second), &info, WEXITED | WNOHANG | WNOWAIT) ==
                   0 &&
               info.si_pid == second;
    });
    if (!ended) {
        ::kill(second, SIGKILL);
    }
    const int status = waitFor(second);
    return ended ? status : -1;
}

// Sockets handed out by `connect` belong to their callers and are not closed here.
HelperSandbox::~HelperSandbox() {
    stop(m_helper);
    for (const pid_t relay : m_relays) {
        stop(relay);
    }
}

int HelperSandbox::connect(const std::function<bool(pid_t)>& fromItsStart,
                           std::vector<std::string> options) {
    int ends[2];
    // One end becomes the relay's input and output, the other goes to the caller. Both close on
    // exec, but the copies made by dup2 do not, so a relay keeps just descriptors 0 and 1 of the
    // pair.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return -1;
    }
    const int child = ends[1];
    const bool traced = static_cast<bool>(fromItsStart);
    options.insert(options.begin(), m_relay.string());
    options.emplace_back(helper_paths::kSocketPath);
    const pid_t relay = spawn(std::move(options), [child, traced] {
        ::dup2(child, 0);
        ::dup2(child, 1);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
            (traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)) {
            ::_exit(126);
        }
    });
    // Recorded before the checks below, so the destructor also handles a relay that failed them.
    m_relays.push_back(relay);
    ::close(child);
    int status = 0;
    // A traced child stops at its exec and waitpid reports that; one that exited early fails the
    // WIFSTOPPED test. Without tracing nothing waits for the start, and a relay that cannot run
    // shows as end of input on the returned socket.
    if (traced && (relay <= 0 || ::waitpid(relay, &status, 0) != relay || !WIFSTOPPED(status) ||
                   !fromItsStart(relay))) {
        ::close(ends[0]);
        return -1;
    }
    return ends[0];
}

std::optional<pid_t> HelperSandbox::workerProcess() const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (command) state ppid ...": the command may hold spaces and parentheses.
        const auto stat = readFile(entry.path() / "stat");
        // The last parenthesis ends the command: "42 (a) b) S 7" leaves " S 7", so the state is S
        // and the parent 7.
        const auto afterCommand = stat.rfind(')');
        if (afterCommand == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(afterCommand + 1));
        std::string state;
        pid_t parent = -1;
        fields >> state >> parent;
        // Arguments in cmdline end with a NUL; including it keeps a longer option with the same
        // beginning from matching.
        if (parent == m_helper &&
            readFile(entry.path() / "cmdline").find(std::string("--core-worker") + '\0') != std::string::npos) {
            return std::stoi(name);
        }
    }
    return std::nullopt;
}

// Lists the caller's network namespace only; a failed query gives an empty set.
std::set<std::string> HelperSandbox::tunnelInterfaces() {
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

std::size_t HelperSandbox::dnsEntries() {
    std::error_code ignored;
    std::size_t count = 0;
    // With an error code given, a folder that does not exist yields the end iterator, so the count
    // is 0.
    for (auto it = std::filesystem::directory_iterator(kHelperFolder / "dns", ignored);
         it != std::filesystem::directory_iterator(); ++it) {
        ++count;
    }
    return count;
}

// The order is whatever the directory gives; sort before comparing lists.
std::vector<std::string> HelperSandbox::sessionFolders() {
    std::vector<std::string> names;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(kHelperFolder, ignored);
         it != std::filesystem::directory_iterator(); ++it) {
        // Besides the sessions the folder holds the DNS store and the helper's lock.
        if (it->is_directory(ignored) && it->path().filename() != "dns") {
            names.push_back(it->path().filename().string());
        }
    }
    return names;
}

}  // namespace quil::test
