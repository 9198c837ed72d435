#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quil::test {

// The real tunnel helper, its core worker and the stand-in core, run inside private network and
// mount namespaces, so that nothing of the machine's own network, routes or files is touched.
// It needs root, a TUN device and namespaces; a program that wants it runs itself again inside
// (`runInside`), and that copy makes the sandbox. Free of Qt and of the test framework, so the
// tests and the benchmarks share it.
class HelperSandbox {
public:
    // What keeps this machine from making the sandbox, or none. Some containers allow the
    // namespaces but not a TUN device in them; in a user namespace "root" may not become the
    // unprivileged user the app runs as.
    static std::optional<std::string> unavailableReason();
    // True in the copy of the program that `runInside` started.
    static bool inside();
    // Runs this program again with `arguments`, inside namespaces of its own and as the leader
    // of a process group that holds everything it starts; the copy dies with this program.
    // Answers its exit code, or -1 when it did not end within `limit` (then it and whatever it
    // left running are killed). The test framework's variables are left out of its environment,
    // so a shard setting cannot leave the copy with nothing to run.
    static int runInside(const std::vector<std::string>& arguments,
                         std::chrono::seconds limit = std::chrono::seconds(300));

    // Only inside: empties /run and /var/lib for this namespace, brings loopback up, signs a copy
    // of the relay program as the app and starts the helper (which goes when this program goes).
    // Throws std::runtime_error when a step fails.
    HelperSandbox();
    ~HelperSandbox();
    HelperSandbox(const HelperSandbox&) = delete;
    HelperSandbox& operator=(const HelperSandbox&) = delete;

    // A new connection to the helper's socket through the signed relay, run as nobody: the
    // helper admits only a non-root client signed as the app. -1 when it cannot be made.
    // `fromItsStart`, when given, gets the relay stopped at its exec, traced by this process from
    // its first instruction (as a debugger that started it would be), and must let it go; -1
    // when it answers false. `options` go before the socket on the relay's command line.
    int connect(const std::function<bool(pid_t)>& fromItsStart = {},
                std::vector<std::string> options = {});
    // The relay of the newest connection.
    pid_t newestRelay() const { return m_relays.back(); }
    // Sends `signal` to the helper and waits for its end: its exit status, or -1 when a signal
    // ended it.
    int stopHelper(int signal);
    // Starts the helper again and waits until it serves.
    void startHelper();
    // Runs another helper beside the one that serves: its exit status, or -1 when it did not
    // end within a minute (it is killed then).
    static int runSecondHelper();

    // The core worker's process id: the child of this sandbox's helper started with
    // "--core-worker". Other programs on the machine may run workers of their own.
    std::optional<pid_t> workerProcess() const;

    // Names, not entries: the system lists an interface once per address it holds.
    static std::set<std::string> tunnelInterfaces();
    static std::size_t dnsEntries();
    // The session folders in the helper's folder (every folder but its DNS store).
    static std::vector<std::string> sessionFolders();

private:
    std::filesystem::path m_relay;
    pid_t m_helper = -1;
    std::vector<pid_t> m_relays;
};

}  // namespace quil::test
