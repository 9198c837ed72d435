#pragma once

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "nimbrel-core/broadcast_hub.h"
#include "nimbrel-core/core_types.h"
#include "nimbrel-core/folder_scope.h"
#include "nimbrel-core/mixed_port_proxy.h"
#include "nimbrel-core/option_store.h"
#include "nimbrel-core/tun_device.h"

namespace nimbrel {

struct CoreFolders {
    std::filesystem::path baseDir;
    std::filesystem::path workingDir;
    std::filesystem::path tempDir;
};

// Whether the core runs inside the helper's privileged worker, where it creates the tunnel
// device, or inside the app, where it never touches the network configuration.
enum class CoreRole { InApp, Worker };

// The core's one state machine: Stopped → Starting → Started → Stopping → Stopped. Operations
// run one at a time; every state change is published on the status hub, which replays the
// latest state to each new listener. Owned by CoreLibrary from setup to closeGrpc.
class CoreEngine {
public:
    CoreEngine(CoreFolders folders, CoreRole role, FaultSwitches environmentFaults);
    ~CoreEngine();
    CoreEngine(const CoreEngine&) = delete;
    CoreEngine& operator=(const CoreEngine&) = delete;

    CoreReport start(const StartCommand& command);
    CoreReport stop();
    CoreReport changeOptions(std::string_view json);
    ParseOutcome parse(const ParseCommand& command);
    std::expected<WarpAccountData, std::string> generateWarp(const WarpRequest& request);

    FaultSwitches faults() const { return m_options.faults(); }
    std::string tunnelInterface() const;
    // Whether the traffic ticker counts (a tunnel is started); otherwise its thread sleeps.
    bool countsTraffic() const;
    void log(LogLevel level, std::string message);

    BroadcastHub<CoreReport>& statusHub() { return m_status; }
    BroadcastHub<LogEntry>& logHub() { return m_logs; }
    BroadcastHub<TrafficSample>& trafficHub() { return m_traffic; }

private:
    using Loaded = std::expected<nlohmann::ordered_json, CoreReport>;
    Loaded loadProfile(const StartCommand& command) const;
    CoreReport enter(CoreState state, MessageKind kind = MessageKind::Empty,
                     std::string message = {});
    CoreReport failStart(MessageKind kind, std::string message);
    void releaseRuntime();
    void tickLoop();

    const CoreFolders m_folders;
    const CoreRole m_role;
    const FolderScope m_scope;
    OptionStore m_options;
    BroadcastHub<CoreReport> m_status{Replay::Latest};
    BroadcastHub<LogEntry> m_logs{Replay::None};
    BroadcastHub<TrafficSample> m_traffic{Replay::Latest};

    // Guards the state and the runtime pieces; held for a whole operation.
    mutable std::mutex m_operation;
    CoreState m_state = CoreState::Stopped;
    std::string m_profileName;
    TunDevice m_tun;
    MixedPortProxy m_proxy;

    mutable std::mutex m_tickMutex;
    std::condition_variable m_tickWake;
    bool m_closing = false;
    bool m_countingTraffic = false;
    std::thread m_ticker;
};

}  // namespace nimbrel
