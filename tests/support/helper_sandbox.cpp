#include "tests/support/helper_sandbox.h"

#include "tunnel-helper/shared/helper_paths.h"

#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace quil::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInsideMarker = "QUIL_HELPER_SANDBOX_INSIDE";
constexpr uid_t kNobody = 65534;
const std::filesystem::path kHelperFolder = helper_paths::kHelperFolder;

// Starts a program; `prepare` runs in the child between fork and exec (async-signal-safe only).
pid_t spawn(std::vector<std::string> arguments, const std::function<void()>& prepare = {}) {
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (prepare) {
            prepare();
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        waitFor(pid);
    }
}

// Real processes are waited for, bounded, never a fixed sleep.
bool eventually(const std::function<bool()>& condition) {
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
        throw std::runtime_error("helper sandbox: " + what + " failed: " + std::strerror(errno));
    }
}

void bringLoopbackUp() {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    require(control >= 0, "socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                     ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
    ::close(control);
    require(up, "bringing loopback up");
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

}  // namespace

std::optional<std::string> HelperSandbox::unavailableReason() {
    if (::geteuid() != 0) {
        return "the helper runs as root";
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "no TUN device here";
    }
    if (run({"/usr/bin/unshare", "--net", "--mount", "/bin/true"}) != 0) {
        return "private network and mount namespaces are not available here";
    }
    return std::nullopt;
}

bool HelperSandbox::inside() {
    return std::getenv(kInsideMarker) != nullptr;
}

int HelperSandbox::runInside(const std::vector<std::string>& arguments) {
    char self[PATH_MAX] = {};
    if (::realpath("/proc/self/exe", self) == nullptr) {
        return -1;
    }
    std::vector<std::string> command{"/usr/bin/unshare", "--net",  "--mount", "--propagation",
                                     "private",          "/usr/bin/env",
                                     std::string(kInsideMarker) + "=1", self};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(std::move(command));
}

int HelperSandbox::run(std::vector<std::string> arguments) {
    return waitFor(spawn(std::move(arguments)));
}

HelperSandbox::HelperSandbox() {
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
    std::filesystem::permissions(m_relay, std::filesystem::perms(0755));
    const std::string keys = std::string(QUIL_SIGNING_DIR) + "/local.tarsen.quilvpn";
    errno = 0;
    require(run({"/usr/bin/openssl", "cms", "-sign", "-binary", "-nosmimecap", "-outform", "DER",
                 "-in", m_relay.string(), "-out", m_relay.string() + ".sig", "-signer",
                 keys + ".pem", "-inkey", keys + ".key"}) == 0,
            "signing the relay");

    m_helper = spawn({QUIL_TUNNEL_HELPER_BINARY});
    errno = 0;
    require(m_helper > 0 &&
                eventually([] { return std::filesystem::exists(helper_paths::kSocketPath); }),
            "starting the helper");
}

HelperSandbox::~HelperSandbox() {
    stop(m_helper);
    for (const pid_t relay : m_relays) {
        stop(relay);
    }
}

int HelperSandbox::connect() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return -1;
    }
    const int child = ends[1];
    m_relays.push_back(spawn({m_relay.string(), helper_paths::kSocketPath}, [child] {
        ::dup2(child, 0);
        ::dup2(child, 1);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(126);
        }
    }));
    ::close(child);
    return ends[0];
}

std::vector<std::string> HelperSandbox::tunnelInterfaces() {
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
            const std::string name = entry->ifa_name;
            if (name.starts_with("utun") && std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
            }
        }
        ::freeifaddrs(list);
    }
    return names;
}

std::size_t HelperSandbox::dnsEntries() {
    return entriesIn(kHelperFolder / "dns");
}

std::vector<std::string> HelperSandbox::sessionFolders() {
    std::vector<std::string> names;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(kHelperFolder, ignored);
         it != std::filesystem::directory_iterator(); ++it) {
        if (it->path().filename() != "dns") {
            names.push_back(it->path().filename().string());
        }
    }
    return names;
}

std::optional<pid_t> HelperSandbox::workerProcess() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream file(entry.path() / "cmdline");
        const std::string command((std::istreambuf_iterator<char>(file)), {});
        if (command.find(std::string("--core-worker") + '\0') != std::string::npos) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return std::nullopt;
}

}  // namespace quil::test
