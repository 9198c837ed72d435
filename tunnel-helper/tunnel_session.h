#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "tunnel-helper/serial_queue.h"
#include "tunnel-helper/tunnel_dns.h"
#include "tunnel-helper/unique_fd.h"

namespace quil::helper {

class DnsStore;
class NetworkActivation;
class NetworkInterfaces;
class WorkerProcess;

// How long a session waits for its worker. The values are the product's; tests shorten them.
struct SessionTimings {
    std::chrono::milliseconds replyWait{15000};
    std::chrono::milliseconds inputClosedWait{10000};
    std::chrono::milliseconds terminateWait{2000};
    std::chrono::milliseconds killWait{2000};
    std::chrono::milliseconds cleanupRetry{1000};
};

// What a session works with, chosen by whoever creates it.
struct SessionEnvironment {
    std::filesystem::path baseFolder;
    // The worker's executable; throws HelperError(unavailable) when it cannot be named.
    std::function<std::filesystem::path()> workerExecutable;
    std::shared_ptr<const NetworkInterfaces> interfaces;
    std::shared_ptr<DnsStore> dnsStore;
    // The checks of a running tunnel; without them no network can be activated.
    std::shared_ptr<NetworkActivation> activation;
    SessionTimings timings;
};

// One client's tunnel session: it owns at most one core worker, the session folder the worker
// runs in and the tunnel's DNS entry. Every operation runs on the session's own serial queue
// and answers through its reply callback exactly once, from that queue. Owned by the listener's
// slot; the queue keeps it alive while work for it is pending.
class TunnelSession : public std::enable_shared_from_this<TunnelSession> {
public:
    static constexpr std::int64_t kProtocolVersion = 5;
    static constexpr int kReplyLineLimit = 16384;
    static constexpr const char* kPrepareFailedText =
        "Не удалось подготовить защищённую VPN-службу.";
    static constexpr const char* kMissingTunnelText =
        "VPN-служба запущена, но сетевой туннель не создан.";
    static constexpr const char* kRouteConflictText =
        "Маршрут занят другим VPN. Отключите его перед подключением Quilmar.";
    static constexpr const char* kDnsUnavailableText = "Не удалось настроить DNS для VPN.";

    using WorkerExitCallback = std::function<void(const std::string& sessionId)>;
    using HealthReply = std::function<void(std::int64_t version, bool workerRunning)>;
    using PrepareReply =
        std::function<void(std::optional<std::string> document, std::optional<std::string> error)>;
    using ActivateReply = std::function<void(bool success, std::optional<std::string> error)>;
    using ShutdownReply = std::function<void(bool success)>;

    static std::shared_ptr<TunnelSession> create(SessionEnvironment environment,
                                                 WorkerExitCallback onWorkerExit);
    ~TunnelSession();

    void health(HealthReply reply);
    void prepare(std::string certificate, std::string config, PrepareReply reply);
    void activateNetwork(ActivateReply reply);
    void shutdown(bool recovering, ShutdownReply reply);
    // Marks the session invalid and cleans up, retrying until clean; then `completion(true)`.
    void invalidate(std::function<void(bool)> completion);

    // Reads one line, one byte per read so nothing after its line feed is consumed. Throws
    // HelperError(invalidRequest) once `limit` bytes are held without a line feed,
    // HelperError(unavailable) at end of input, std::system_error on a read error.
    static std::string readLine(int fd, long limit);

private:
    TunnelSession(SessionEnvironment environment, WorkerExitCallback onWorkerExit);

    std::string prepareOnQueue(const std::string& certificate, const std::string& config);
    void launchWorker(const std::filesystem::path& folder);
    std::string awaitWorkerReply(UniqueFd output);
    std::filesystem::path makeSessionDirectory();
    bool stopWorker(bool recovering);
    bool stopRunningWorker();
    bool cleanWithoutWorker(bool recovering);
    void releaseFolder();
    void finishInvalidation(std::function<void(bool)> completion);
    void workerEnded(std::uint64_t launch);

    SerialQueue m_queue;
    SessionEnvironment m_environment;
    std::unique_ptr<WorkerProcess> m_process;
    std::uint64_t m_processLaunch = 0;
    std::uint64_t m_launches = 0;
    std::optional<UniqueFd> m_input;  // the write end of the worker's standard input
    std::optional<std::filesystem::path> m_directory;
    bool m_valid = true;
    TunnelDns m_dns;
    std::set<std::string> m_previousInterfaces;
    std::optional<std::string> m_ownedTunnelInterface;
    WorkerExitCallback m_onWorkerExit;
};

}  // namespace quil::helper
