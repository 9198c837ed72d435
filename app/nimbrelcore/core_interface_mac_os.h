#pragma once

#include "app/core/async/shared_run.h"
#include "app/core/async/stream.h"
#include "app/core/platform/method_call.h"
#include "app/core/platform/method_channel.h"
#include "app/nimbrelcore/core_interface_desktop.h"
#include "app/singbox/model/core_status.h"

#include <grpcpp/channel.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quil {

class BinaryMessenger;
class MacWorkerLifecycle;

// The desktop core interface with the privileged worker: the tunnel is carried by a worker core
// that the helper runs as root for each connection. The app reaches the helper only through the
// helper channel (answered by the host's native side) and the worker core only over mutual TLS,
// presenting a fresh client identity and trusting exactly the certificate the helper handed back.
// The messenger, clock, scheduler, loader and factory must outlive this object.
class CoreInterfaceMacOS : public CoreInterfaceDesktop {
public:
    static constexpr const char* kHelperChannel = "local.tarsen.quilvpn/helper";
    static constexpr std::uint64_t kMaxProfileBytes = 2'097'152;
    static constexpr Duration kPrepareTimeout = std::chrono::seconds(22);
    static constexpr Duration kShutdownTimeout = std::chrono::seconds(22);
    static constexpr Duration kWorkerHelloDeadline = std::chrono::seconds(5);
    // Bounds of our own for calls that would otherwise wait for a native side that never answers:
    // registration and the approval page as the permission controller bounds them, and the
    // network activation like the helper's other calls that do real work.
    static constexpr Duration kRegisterTimeout = std::chrono::seconds(23);
    static constexpr Duration kOpenApprovalTimeout = std::chrono::seconds(5);
    static constexpr Duration kActivateNetworkTimeout = std::chrono::seconds(22);

    static constexpr const char* kApprovalMessage =
        "Разрешите фоновую службу Quilmar в настройках macOS и повторите подключение.";
    static constexpr const char* kNetworkNotPrepared = "Tunnel network was not prepared";

    CoreInterfaceMacOS(BinaryMessenger& messenger, Clock& clock, Scheduler& scheduler,
                       NimbrelCoreLoader& loader, CoreRpcFactory& rpc);
    ~CoreInterfaceMacOS() override;

    QCoro::Task<QString> setup(Directories directories, bool debug) override;

    // Prepares a worker through the helper and connects `bgClient` to it: `started` when ready,
    // `stopped` with an alert when the start cannot proceed; throws on bad input or replies.
    QCoro::Task<CoreStatus> setupBackground(QString profilePath);
    // Start on the worker with the helper's copy of the profile, then the network activation.
    QCoro::Task<ncore::CoreInfoResponse> startCore(ncore::StartRequest request) override;
    // Asks the helper to shut the worker down; true only when it confirmed. Concurrent callers
    // (the core service and the recovery) share one "shutdown". True at once, without the
    // helper, when no worker of ours can be running: none was prepared since the last confirmed
    // shutdown, or the helper connection that held it ended. A stop with nothing to stop thus
    // never depends on a helper that may not be there.
    QCoro::Task<bool> stop();

    // `stopping` and `stopped` of the worker recovery.
    Stream<CoreStatus> nativeStatus() const { return m_nativeStatus.stream(); }
    bool hasWorkerChannel() const { return m_workerChannel != nullptr; }
    const std::optional<QString>& configPath() const { return m_configPath; }
    MacWorkerLifecycle& lifecycle();

private:
    QCoro::Task<nlohmann::ordered_json> callHelper(const char* method, Duration timeout,
                                                   nlohmann::ordered_json arguments = nullptr);
    static QCoro::Task<nlohmann::ordered_json> handleIncoming(std::weak_ptr<CoreInterfaceMacOS> weak,
                                                              MethodCall call);
    static QCoro::Task<bool> shutdownWorker(std::shared_ptr<CoreInterfaceMacOS> self);
    // Back to no worker: the channel closes, the session and the helper's path are forgotten.
    void forgetWorker();
    static QCoro::Task<ncore::CoreInfoResponse> activateNetwork(
        std::shared_ptr<CoreInterfaceMacOS> self, ncore::CoreInfoResponse started);

    Clock& m_clock;
    Scheduler& m_scheduler;
    MethodChannel m_helper;
    StreamController<CoreStatus> m_nativeStatus;
    std::shared_ptr<grpc::Channel> m_workerChannel;
    std::optional<QString> m_configPath;
    bool m_handlerInstalled = false;
    // A "prepare" was sent and neither a confirmed shutdown nor the end of the helper connection
    // that carried it has come since: the helper may hold a worker of ours, even one whose reply
    // never came.
    bool m_workerMayRun = false;
    bool m_preparing = false;
    SharedRun<bool> m_pendingStop;
    std::shared_ptr<MacWorkerLifecycle> m_lifecycle;
};

// The core interface of this platform; the core service makes exactly one.
std::shared_ptr<CoreInterfaceMacOS> getCoreInterface(BinaryMessenger& messenger);

}  // namespace quil
