#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tunnel-helper/dns_store.h"
#include "tunnel-helper/network_interfaces.h"
#include "tunnel-helper/unique_fd.h"

namespace quil::helper::test {

inline constexpr uid_t kNobody = 65534;

bool isRoot();

// A private folder per test, removed with everything in it. It lies where other users can
// reach it (peers run as nobody), in the system's temporary folder when others may pass
// through it, else in /var/tmp.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Waits for something another thread or process does; polls, never sleeps a fixed time.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs a program to its end (as `uid` when given) and returns its exit status.
int runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               std::optional<uid_t> uid = std::nullopt);

// Copies a built program into `folder` so a test can sign (or not sign) its own copy.
std::filesystem::path copyProgram(const std::filesystem::path& program,
                                  const std::filesystem::path& folder, const std::string& name);

// A well-formed PEM certificate to use as a client certificate.
std::string clientCertificate();

// The effective configuration the core writes once it runs a system tunnel of the expected
// shape: a tun inbound with auto_route and the tunnel address, and a rule that hijacks DNS.
nlohmann::json tunnelConfig();

// Writes a stand-in for the route tool ("ip -o -4 route get ADDR") that routes every address
// through utun4, except what `cases` says (shell case branches on the address).
void writeRouteTool(const std::filesystem::path& path, const std::string& cases);

class FakeNetworkInterfaces : public NetworkInterfaces {
public:
    std::optional<InterfaceMap> snapshot() const override;
    void set(std::optional<InterfaceMap> interfaces);

private:
    mutable std::mutex m_mutex;
    std::optional<InterfaceMap> m_interfaces = InterfaceMap{{"lo", "127.0.0.1"}};
};

// An in-memory DNS store with failure switches.
class FakeDnsStore : public DnsStore {
public:
    bool addTemporary(const std::string& key, const nlohmann::ordered_json& value) override;
    RemoveResult remove(const std::string& key) override;
    bool contains(const std::string& key) const override;

    std::size_t size() const;
    int removeAttempts() const;
    void failAdds(bool fail);
    void failRemoves(bool fail);
    // Removal reports success but the entry stays readable.
    void keepAfterRemove(bool keep);
    void dropAll();

private:
    mutable std::mutex m_mutex;
    std::map<std::string, nlohmann::ordered_json> m_entries;
    bool m_failAdds = false;
    bool m_failRemoves = false;
    bool m_keepAfterRemove = false;
    int m_removeAttempts = 0;
};

// How a peer is started besides its program.
struct PeerStart {
    std::optional<uid_t> uid;
    // Put before the inherited environment, so they win over inherited ones of the same name.
    std::vector<std::string> environment;
    // Traced by this test process from its first instruction.
    bool traced = false;
    // Given the peer stopped at its exec, traced by this test process; must let it go.
    std::function<bool(pid_t)> fromItsStart;
};

// A peer of the helper's socket: the relay program, connected and reachable through pipes.
class PeerProcess {
public:
    PeerProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                const PeerStart& start);
    PeerProcess(const std::filesystem::path& program, const std::filesystem::path& socket,
                std::optional<uid_t> uid)
        : PeerProcess(program, {socket.string()}, PeerStart{.uid = uid}) {}
    ~PeerProcess();

    pid_t pid() const { return m_pid; }
    // Whether the helper let the peer in: its first frame is the ready notice.
    bool admitted(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    void send(const std::string& frame);
    // The next frame, or none when the helper closed the connection (or nothing came in time).
    std::optional<nlohmann::json> receive(
        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Ends the peer, which closes its connection.
    void close();

private:
    pid_t m_pid = -1;
    UniqueFd m_input;
    UniqueFd m_output;
    std::string m_buffer;
};

}  // namespace quil::helper::test
