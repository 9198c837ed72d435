#include "tunnel-helper/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <system_error>
#include <thread>

#include "tunnel-helper/pidfd.h"
#include "tunnel-helper/stop_signal.h"
#include "tunnel-helper/unique_fd.h"

namespace quil::helper {
namespace {

// waitid's selector for a pidfd; the C library's headers do not name it yet.
constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

[[noreturn]] void throwError(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

struct WorkerProcess::State {
    pid_t pid = -1;
    UniqueFd pidfd;
    StopSignal stop;
    std::atomic<bool> running{true};
    std::atomic<int> exitStatus{-1};
    std::function<void()> onExit;
    std::thread watcher;

    void watch() {
        if (stop.waitReadable(pidfd.get())) {
            reap(WEXITED);
            onExit();
        }
    }

    void reap(int flags) {
        siginfo_t info{};
        while (::waitid(kByPidfd, static_cast<id_t>(pidfd.get()), &info, flags) != 0 &&
               errno == EINTR) {
        }
        if (info.si_code == CLD_EXITED) {
            exitStatus = info.si_status;
        }
        running = false;
    }
};

WorkerProcess::WorkerProcess(std::shared_ptr<State> state) : m_state(std::move(state)) {}

std::unique_ptr<WorkerProcess> WorkerProcess::launch(const Launch& launch,
                                                     std::function<void()> onExit) {
    std::vector<char*> argv;
    std::string program = launch.executable.string();
    argv.push_back(program.data());
    auto arguments = launch.arguments;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    auto environment = launch.environment;
    std::vector<char*> envp;
    for (auto& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, launch.standardInput, 0);
    posix_spawn_file_actions_adddup2(&actions, launch.standardOutput, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling whatever the helper ignores or blocks.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        throwError(error, "posix_spawn");
    }

    auto state = std::make_shared<State>();
    state->pid = pid;
    state->onExit = std::move(onExit);
    // The child is not reaped before this, so its id cannot have been reused yet.
    state->pidfd.reset(Pidfd::open(pid));
    if (!state->pidfd.valid() || !state->stop.valid()) {
        const int openError = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throwError(openError, "pidfd_open");
    }
    state->watcher = std::thread([state] { state->watch(); });
    return std::unique_ptr<WorkerProcess>(new WorkerProcess(std::move(state)));
}

WorkerProcess::~WorkerProcess() {
    m_state->stop.raise();
    if (m_state->watcher.get_id() == std::this_thread::get_id()) {
        // Released from inside its own exit callback: the process is reaped already.
        m_state->watcher.detach();
        return;
    }
    m_state->watcher.join();
    if (m_state->running) {
        Pidfd::sendSignal(m_state->pidfd.get(), SIGKILL);
        m_state->reap(WEXITED);
    }
}

bool WorkerProcess::isRunning() const {
    if (!m_state->running) {
        return false;
    }
    // The pidfd turns readable the moment the process ends, before the watcher has reaped it.
    pollfd fd{m_state->pidfd.get(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 0;
}

pid_t WorkerProcess::processIdentifier() const {
    return m_state->pid;
}

void WorkerProcess::terminate() {
    if (m_state->running) {
        Pidfd::sendSignal(m_state->pidfd.get(), SIGTERM);
    }
}

void WorkerProcess::kill() {
    if (m_state->running) {
        Pidfd::sendSignal(m_state->pidfd.get(), SIGKILL);
    }
}

int WorkerProcess::exitStatus() const {
    // The pidfd reports the end a moment before the watcher has reaped the process.
    while (m_state->running && !isRunning()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return m_state->running ? -1 : m_state->exitStatus.load();
}

bool WorkerProcess::waitForExit(std::chrono::milliseconds timeout) const {
    // Woken by the pidfd turning readable, so the end is seen the moment it happens rather
    // than at the next tick of a poll interval.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (isRunning()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd fd{m_state->pidfd.get(), POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
    }
    return !isRunning();
}

}  // namespace quil::helper
