/*
 * Shared support for the helper's tests: child processes, temporary folders, sample inputs and
 * in-memory fakes. Programs run through one fork-and-exec routine, either to their end or as a
 * peer whose standard input and output are pipes held by the test. Peer frames are JSON lines, cut
 * from a buffer that lives across calls. The fakes guard their state with a mutex, so a test can
 * change it while other threads use it.
 */
#include "helper_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "test_signing.h"
#include "tunnel-helper/helper_files.h"

namespace quil::helper::test {
namespace {

// A peer or worker that goes away mid-write must fail that write, not end the test program.
const bool kPipesIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The value is unused; initialising the constant is what runs the signal call before the tests
    // start.
    return true;
}();

// Starts `program` and returns its pid, or -1 when the fork fails. The argument and environment
// arrays point into local strings and are built before the fork, because allocating in the child
// of a threaded process may wait on a lock that no thread there will release.
pid_t spawnChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const PeerStart& start, int standardInput, int standardOutput) {
    std::vector<std::string> storage = arguments;
    std::vector<char*> argv;
    std::string name = program.string();
    argv.push_back(name.data());
    for (auto& argument : storage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = start.environment;
    std::vector<char*> envp;
    for (auto& variable : environment) {
        envp.push_back(variable.data());
    }
    for (char** variable = environ; *variable != nullptr; ++variable) {
        envp.push_back(*variable);
    }
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A negative descriptor leaves the test's own stream in place. The copy dup2 makes is not
        // close-on-exec, so it survives the exec while a pipe's O_CLOEXEC originals close.
        if (standardInput >= 0) {
            ::dup2(standardInput, 0);
        }
        if (standardOutput >= 0) {
            ::dup2(standardOutput, 1);
        }
        // Groups go first and the user last, since a process that has given up root may no longer
        // change its groups. The user's number serves as the group's too.
        if (start.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*start.uid) != 0 ||
                          ::setuid(*start.uid) != 0)) {
            ::_exit(127);
        }
        if ((start.traced || start.fromItsStart) &&
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            ::_exit(127);
        }
        ::execve(name.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid > 0 && (start.traced || start.fromItsStart)) {
        // It stops at its exec; from then on it runs traced, or as `fromItsStart` leaves it.
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Called on the thread that forked, which is the tracer; ptrace requests from another
        // thread would fail.
        if (start.fromItsStart) {
            start.fromItsStart(pid);
        } else {
            ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        }
    }
    return pid;
}

// Whether users other than root may pass through every folder down to `folder`.
bool reachableByOthers(std::filesystem::path folder) {
    for (; !folder.empty(); folder = folder.parent_path()) {
        struct stat status {};
        // One folder without the search bit for others, or one that cannot be read, closes the
        // whole way.
        if (::stat(folder.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) {
            return false;
        }
        // The parent of "/" is "/" again, so the loop must end here; a relative path ends by
        // becoming empty.
        if (folder == folder.root_path()) {
            return true;
        }
    }
    return true;
}

}  // namespace

bool isRoot() {
    return ::geteuid() == 0;
}

TempDir::TempDir() {
    auto parent = std::filesystem::temp_directory_path();
    if (!reachableByOthers(parent)) {
        parent = "/var/tmp";
    }
    std::string pattern = (parent / "quil-helper-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
    // afterwards. It creates the folder as 0700, which is why the mode is widened below.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
    // Peers that run as another user must reach programs and sockets in here.
    std::filesystem::permissions(m_path, std::filesystem::perms(0711));
}

TempDir::~TempDir() {
    // Taking the error code keeps remove_all from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

// The condition is tested before the clock, so it runs at least once even with a timeout of zero.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               std::optional<uid_t> uid) {
    const pid_t pid = spawnChild(program, arguments, PeerStart{.uid = uid}, -1, -1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal gives -1, which no exit status can equal. 127 may come from the child
    // itself, when it could not change user or start the program.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path copyProgram(const std::filesystem::path& program,
                                  const std::filesystem::path& folder, const std::string& name) {
    const auto target = folder / name;
    std::filesystem::copy_file(program, target);
    std::filesystem::permissions(target, std::filesystem::perms(0755));
    return target;
}

std::string clientCertificate() {
    // Made on the first call and kept, so all callers share one authority.
    static const TestSigningAuthority authority;
    return authority.anchorPem();
}

nlohmann::json tunnelConfig() {
    return nlohmann::json::parse(R"({
        "inbounds": [
            {"type": "mixed", "listen": "127.0.0.1"},
            {"type": "tun", "auto_route": true, "address": ["172.19.0.1/28", "fdfe::1/126"]}
        ],
        "route": {"rules": [{"protocol": "dns", "action": "hijack-dns"}, {"action": "route"}]}
    })");
}

void writeRouteTool(const std::filesystem::path& path, const std::string& cases) {
    // The shell takes the first matching branch, so `cases` must stand before the catch-all, and
    // each of its branches must end with ";;". The stream is a temporary that closes with this
    // statement, so the script is complete before it is made executable.
    std::ofstream(path, std::ios::trunc)
        << "#!/bin/sh\ncase \"$5\" in\n"
        << cases << "\n*) echo \"$5 dev utun4 src 172.19.0.1 uid 0\" ;;\nesac\n";
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

std::optional<InterfaceMap> FakeNetworkInterfaces::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_interfaces;
}

void FakeNetworkInterfaces::set(std::optional<InterfaceMap> interfaces) {
    std::lock_guard lock(m_mutex);
    m_interfaces = std::move(interfaces);
}

bool FakeDnsStore::addTemporary(const std::string& key, const nlohmann::ordered_json& value) {
    std::lock_guard lock(m_mutex);
    if (m_failAdds) {
        return false;
    }
    m_entries[key] = value;
    return true;
}

DnsStore::RemoveResult FakeDnsStore::remove(const std::string& key) {
    std::lock_guard lock(m_mutex);
    // Counted before the switches are looked at, so failed attempts and those for absent keys
    // count too.
    ++m_removeAttempts;
    // The switch wins over absence: while it is on, an unknown key gives failed, not noSuchKey.
    if (m_failRemoves) {
        return RemoveResult::failed;
    }
    if (!m_entries.contains(key)) {
        return RemoveResult::noSuchKey;
    }
    if (!m_keepAfterRemove) {
        m_entries.erase(key);
    }
    return RemoveResult::removed;
}

bool FakeDnsStore::contains(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return m_entries.contains(key);
}

std::size_t FakeDnsStore::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

int FakeDnsStore::removeAttempts() const {
    std::lock_guard lock(m_mutex);
    return m_removeAttempts;
}

void FakeDnsStore::failAdds(bool fail) {
    std::lock_guard lock(m_mutex);
    m_failAdds = fail;
}

void FakeDnsStore::failRemoves(bool fail) {
    std::lock_guard lock(m_mutex);
    m_failRemoves = fail;
}

void FakeDnsStore::keepAfterRemove(bool keep) {
    std::lock_guard lock(m_mutex);
    m_keepAfterRemove = keep;
}

// Empties the store without counting as removals; the switches stay as they were.
void FakeDnsStore::dropAll() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

PeerProcess::PeerProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, const PeerStart& start) {
    int toPeer[2];
    int fromPeer[2];
    if (::pipe2(toPeer, O_CLOEXEC) != 0 || ::pipe2(fromPeer, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The peer's ends are closed here once it has its copies. If this process kept fromPeer[1]
    // open, a peer's exit would not show as the end of its output, and receive would wait out its
    // full time.
    m_pid = spawnChild(program, arguments, start, toPeer[0], fromPeer[1]);
    ::close(toPeer[0]);
    ::close(fromPeer[1]);
    m_input.reset(toPeer[1]);
    m_output.reset(fromPeer[0]);
}

PeerProcess::~PeerProcess() {
    close();
}

void PeerProcess::send(const std::string& frame) {
    HelperFiles::writeAll(m_input.get(), frame);
}

// Looks in the buffer before reading, since one read may bring several frames: after "{}\n{\"id"
// it returns {} and keeps the rest for the next call. A line that is not JSON throws and stays in
// the buffer.
std::optional<nlohmann::json> PeerProcess::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto end = m_buffer.find('\n');
        if (end != std::string::npos) {
            auto frame = nlohmann::json::parse(m_buffer.substr(0, end));
            m_buffer.erase(0, end + 1);
            return frame;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{m_output.get(), POLLIN, 0};
        // The deadline is fixed at entry, so bytes that trickle in do not extend it. The check on
        // `left` also keeps a negative timeout from poll, which would wait without limit.
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char chunk[65536];
        const auto count = ::read(m_output.get(), chunk, sizeof chunk);
        if (count <= 0) {
            return std::nullopt;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(count));
    }
}

// Takes the first frame out of the stream, so it must come before any receive and can succeed for
// that notice only once.
bool PeerProcess::admitted(std::chrono::milliseconds timeout) {
    const auto first = receive(timeout);
    return first && *first == nlohmann::json{{"notice", "ready"}};
}

void PeerProcess::close() {
    // Makes a second close, such as the destructor's, do nothing. It also matters after a failed
    // fork: kill with -1 would signal every process this one may signal.
    if (m_pid < 0) {
        return;
    }
    // The output end stays open, so what the peer had already written can still be received.
    m_input.reset();
    // Not a signal it could catch, or stop at while traced.
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

}  // namespace quil::helper::test
