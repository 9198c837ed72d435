#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quil::helper {

// A child process started with exactly the given arguments, environment and standard streams,
// and watched through a pidfd, so signals never reach a recycled process id. Owned by the
// session that started it; destroying it kills and reaps a process that still runs, so nothing
// outlives its owner.
class WorkerProcess {
public:
    struct Launch {
        std::filesystem::path executable;
        std::vector<std::string> arguments;    // after the program name
        std::vector<std::string> environment;  // "NAME=value"; nothing is inherited
        int standardInput = -1;
        int standardOutput = -1;  // standard error goes to the null device
    };

    // `onExit` runs once, on the watcher thread, after the process has ended and been reaped.
    // Throws std::system_error when the process cannot be started.
    static std::unique_ptr<WorkerProcess> launch(const Launch& launch,
                                                 std::function<void()> onExit);

    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    bool isRunning() const;
    pid_t processIdentifier() const;
    void terminate();
    void kill();
    // The status it exited with, or -1 while it runs or when a signal ended it.
    int exitStatus() const;
    // Waits on the monotonic clock until the process ends or the time is up; whether it ended.
    bool waitForExit(std::chrono::milliseconds timeout) const;

private:
    struct State;
    explicit WorkerProcess(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

}  // namespace quil::helper
