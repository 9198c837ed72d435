#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quil::test {

// The real tunnel helper, its core worker and the stand-in core, run inside private network and
// mount namespaces, so that nothing of the machine's own network, routes or files is touched.
// It needs root, a TUN device and namespaces; a program that wants it runs itself again inside
// (`runInside`), and the copy inside makes the sandbox. No Qt and no test framework, so both the
// tests and the benchmarks can use it.
class HelperSandbox {
public:
    // Why the sandbox cannot be made on this machine, or nullopt when it can.
    static std::optional<std::string> unavailableReason();
    // True in the copy of the program that `runInside` started.
    static bool inside();
    // Runs this program again inside fresh network and mount namespaces with `arguments` (the
    // program's own path is added in front) and answers its exit code (-1 when it did not exit).
    static int runInside(const std::vector<std::string>& arguments);

    // Only inside: empties /run and /var/lib for this namespace, brings loopback up, signs a copy
    // of the relay program as the app and starts the helper. Throws std::runtime_error when a
    // step fails.
    HelperSandbox();
    ~HelperSandbox();
    HelperSandbox(const HelperSandbox&) = delete;
    HelperSandbox& operator=(const HelperSandbox&) = delete;

    // A new connection to the helper's socket, made by the signed relay running as nobody (the
    // helper admits only a non-root client signed as the app). -1 when it cannot be made.
    int connect();

    static std::vector<std::string> tunnelInterfaces();
    static std::size_t dnsEntries();
    // The session folders in the helper's folder (every entry but its DNS store).
    static std::vector<std::string> sessionFolders();
    // The core worker's process id: the helper's child started with "--core-worker".
    static std::optional<pid_t> workerProcess();

    static int run(std::vector<std::string> arguments);

private:
    std::filesystem::path m_relay;
    pid_t m_helper = -1;
    std::vector<pid_t> m_relays;
};

}  // namespace quil::test
