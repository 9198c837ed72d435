/*
 * Runs the core's start, stop and option changes one at a time under an operation lock, and
 * publishes states, log entries and traffic samples on hubs. A start loads the profile, opens the
 * tunnel device where role and options ask for it, writes the effective config and starts the
 * mixed port proxy; an error in these steps goes through failStart, which undoes them. Each new
 * state passes through enter, which also tells the ticker thread whether to count. Where both
 * locks are held, the operation lock is taken before the tick lock.
 */
#include "nimbrel-core/core_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>

#include "nimbrel-core/effective_config.h"
#include "nimbrel-core/profile_builder.h"
#include "nimbrel-core/warp_generator.h"

namespace nimbrel {
namespace {

using nlohmann::ordered_json;

constexpr auto kTickPeriod = std::chrono::seconds(1);
constexpr const char* kLogFile = "box.log";

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return "TRACE";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warning:
            return "WARN";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Fatal:
            return "FATAL";
    }
    return "INFO";
}

}  // namespace

// The scope is built from m_folders, so that member must stay declared before it. Both replaying
// hubs get a first value here, which gives an early listener something to receive. The thread
// starts last, when every member it uses exists.
CoreEngine::CoreEngine(CoreFolders folders, CoreRole role, FaultSwitches environmentFaults)
    : m_folders(std::move(folders)),
      m_role(role),
      m_scope({m_folders.baseDir, m_folders.workingDir, m_folders.tempDir}),
      m_options(std::move(environmentFaults)) {
    m_status.publish(CoreReport{});
    m_traffic.publish(TrafficSample{});
    m_ticker = std::thread([this] { tickLoop(); });
}

CoreEngine::~CoreEngine() {
    {
        // The flag is set under the mutex the ticker waits with, so the wake-up cannot fall
        // between its test and its sleep.
        std::lock_guard lock(m_tickMutex);
        m_closing = true;
    }
    m_tickWake.notify_all();
    // Join before taking the operation lock: the ticker takes that lock for each sample, and
    // holding it here would deadlock.
    m_ticker.join();
    std::lock_guard lock(m_operation);
    releaseRuntime();
}

// Callers hold m_operation. A report is published even when the state stays the same, as with a
// start refused while Stopped; only the transition log line is skipped then.
CoreReport CoreEngine::enter(CoreState state, MessageKind kind, std::string message) {
    if (state != m_state) {
        log(LogLevel::Debug, "core state " + std::to_string(static_cast<int>(m_state)) + " -> " +
                                 std::to_string(static_cast<int>(state)));
    }
    m_state = state;
    {
        std::lock_guard tick(m_tickMutex);
        m_countingTraffic = state == CoreState::Started;
    }
    // Wakes the ticker in both directions: out of its long sleep on Started, and out of its
    // one-second wait on any other state.
    m_tickWake.notify_all();
    CoreReport report{state, kind, std::move(message)};
    m_status.publish(report);
    return report;
}

// Cleans up before it publishes, so a listener that sees Stopped finds the proxy stopped, the
// device closed and the config file removed.
CoreReport CoreEngine::failStart(MessageKind kind, std::string message) {
    log(LogLevel::Error, "start failed: " + message);
    releaseRuntime();
    return enter(CoreState::Stopped, kind, std::move(message));
}

// Called with m_operation held, and also after a start that failed halfway, so each step here must
// tolerate a piece that was never started.
void CoreEngine::releaseRuntime() {
    m_proxy.stop();
    m_tun.close();
    EffectiveConfig::remove(m_folders.workingDir);
    m_profileName.clear();
}

CoreReport CoreEngine::start(const StartCommand& command) {
    std::lock_guard lock(m_operation);
    const auto faults = m_options.faults();
    if (auto failure = faults.startFailure()) {
        log(LogLevel::Error, "start refused by a fault switch");
        return enter(CoreState::Stopped, failure->kind, failure->message);
    }
    // A second start changes nothing and publishes nothing; only its caller gets the
    // AlreadyStarted report.
    if (m_state == CoreState::Started) {
        return CoreReport{CoreState::Started, MessageKind::AlreadyStarted, {}};
    }
    enter(CoreState::Starting);
    auto profile = loadProfile(command);
    if (!profile)
        return failStart(profile.error().kind, profile.error().message);

    const auto options = m_options.options();
    // The in-app role skips the device even when the options enable it. In the worker, a missing
    // privilege only logs a warning and the start goes on, while any other error ends it.
    if (options.enableTun && m_role == CoreRole::Worker) {
        auto opened = m_tun.open(options.mtu);
        if (!opened)
            return failStart(MessageKind::StartService, "tun interface: " + opened.error());
        if (*opened == TunDevice::Outcome::NoPrivilege) {
            log(LogLevel::Warning, "no privilege for a tunnel device; running without one");
        }
    }
    // The config needs an interface name even without a device, so "utun" stands in when none is
    // open.
    const auto config =
        EffectiveConfig::build(*profile, options, m_tun.isOpen() ? m_tun.name() : "utun");
    if (auto written = EffectiveConfig::write(m_folders.workingDir, config); !written) {
        return failStart(MessageKind::ErrorBuildingConfig, written.error());
    }
    // Port 0 means no proxy. By now the device may be open and the config written, which is why a
    // port error has to go through failStart.
    if (options.mixedPort > 0) {
        if (auto port = m_proxy.start(options.mixedPort); !port) {
            return failStart(MessageKind::StartService, port.error());
        }
    }
    m_profileName = command.configName;
    log(LogLevel::Info, "core started (stand-in: no VPN traffic is carried)");
    return enter(CoreState::Started);
}

// Inline content wins over a path; the path is read through the folder scope and with a size
// limit. The Stopped state in the error reports is not published from here: start passes their
// kind and message to failStart.
CoreEngine::Loaded CoreEngine::loadProfile(const StartCommand& command) const {
    std::string text = command.configContent;
    if (text.empty()) {
        if (command.configPath.empty()) {
            return std::unexpected(CoreReport{CoreState::Stopped, MessageKind::EmptyConfiguration,
                                              "no configuration"});
        }
        auto read = m_scope.read(command.configPath, ProfileBuilder::kLargestProfile);
        if (!read) {
            return std::unexpected(
                CoreReport{CoreState::Stopped, MessageKind::ErrorReadingConfig, read.error()});
        }
        text = std::move(*read);
    }
    auto profile = ProfileBuilder::build(text);
    if (!profile) {
        return std::unexpected(
            CoreReport{CoreState::Stopped, MessageKind::ErrorParsingConfig, profile.error()});
    }
    return *profile;
}

CoreReport CoreEngine::stop() {
    std::lock_guard lock(m_operation);
    if (m_state == CoreState::Stopped) {
        return CoreReport{CoreState::Stopped, MessageKind::AlreadyStopped, {}};
    }
    enter(CoreState::Stopping);
    releaseRuntime();
    log(LogLevel::Info, "core stopped");
    return enter(CoreState::Stopped);
}

CoreReport CoreEngine::changeOptions(std::string_view json) {
    std::lock_guard lock(m_operation);
    // The old port is read before apply replaces the options, as the comparison below needs both
    // values.
    const int previousPort = m_options.options().mixedPort;
    if (auto applied = m_options.apply(json); !applied) {
        log(LogLevel::Warning, "options refused: " + applied.error());
        return CoreReport{m_state, MessageKind::ErrorParsingConfig, applied.error()};
    }
    const int port = m_options.options().mixedPort;
    // Only a running core moves its proxy, and only when the port differs. Going from 2080 to 2081
    // stops the proxy and starts it again; going from 2080 to 0 just stops it. While stopped, the
    // new port waits for the next start.
    if (m_state == CoreState::Started && port != previousPort) {
        m_proxy.stop();
        if (port > 0) {
            if (auto started = m_proxy.start(port); !started) {
                log(LogLevel::Warning, "mixed port not moved: " + started.error());
            }
        }
    }
    log(LogLevel::Debug, "options applied");
    return CoreReport{m_state, MessageKind::Empty, {}};
}

// Works without the operation lock, since it touches only the command and the constant scope; it
// can therefore run beside a start or stop.
ParseOutcome CoreEngine::parse(const ParseCommand& command) {
    std::string text = command.content;
    std::string source;
    if (text.empty()) {
        source = !command.tempPath.empty() ? command.tempPath : command.configPath;
        if (source.empty())
            return ParseOutcome{false, {}, "nothing to parse"};
        auto read = m_scope.read(source, ProfileBuilder::kLargestProfile);
        if (!read)
            return ParseOutcome{false, {}, read.error()};
        text = std::move(*read);
    }
    auto profile = ProfileBuilder::build(text);
    if (!profile)
        return ParseOutcome{false, {}, profile.error()};
    std::string output = profile->dump();
    // The result is written to configPath unless that is where the text came from. With tempPath
    // "a" and configPath "b", "a" is read and "b" written; with no tempPath, "b" is read and left
    // as it is. Inline content leaves source empty, so a given configPath is written.
    if (!command.configPath.empty() && command.configPath != source) {
        if (auto written = m_scope.write(command.configPath, output); !written) {
            return ParseOutcome{false, {}, written.error()};
        }
    }
    return ParseOutcome{true, std::move(output), {}};
}

std::expected<WarpAccountData, std::string> CoreEngine::generateWarp(const WarpRequest& request) {
    return WarpGenerator::generate(request);
}

std::string CoreEngine::tunnelInterface() const {
    std::lock_guard lock(m_operation);
    return m_tun.name();
}

// Must not take m_operation, because enter, failStart and start call it with that lock held.
// Entries below the configured level reach neither the file nor the hub.
void CoreEngine::log(LogLevel level, std::string message) {
    if (static_cast<int>(level) < static_cast<int>(m_options.options().logLevel))
        return;
    LogEntry entry{level, std::move(message), std::chrono::system_clock::now()};
    if (!m_folders.workingDir.empty()) {
        const auto path = m_folders.workingDir / kLogFile;
        // O_NOFOLLOW refuses a symbolic link as the log file, and mode 0600 keeps a newly created
        // one to its owner. If opening fails, the entry still goes to the hub.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            const std::time_t now = std::chrono::system_clock::to_time_t(entry.time);
            std::tm local{};
            ::localtime_r(&now, &local);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
            const std::string line =
                std::string(stamp) + " " + levelName(level) + " " + entry.message + "\n";
            (void)::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    m_logs.publish(entry);
}

bool CoreEngine::countsTraffic() const {
    std::lock_guard tick(m_tickMutex);
    return m_countingTraffic;
}

void CoreEngine::tickLoop() {
    std::int64_t lastUp = 0;
    std::int64_t lastDown = 0;
    std::unique_lock lock(m_tickMutex);
    while (!m_closing) {
        // Without a tunnel there is nothing to count: the thread sleeps until one starts.
        m_tickWake.wait(lock, [this] { return m_closing || m_countingTraffic; });
        // True means the core is closing or counting has stopped, so no sample is due. False means
        // a full period passed.
        if (m_tickWake.wait_for(lock, kTickPeriod, [this] { return m_closing || !m_countingTraffic; })) {
            continue;
        }
        // The state changes under the operation lock and then takes this one: never hold both.
        lock.unlock();
        std::optional<TrafficSample> sample;
        {
            std::lock_guard operation(m_operation);
            // The state is tested again because a stop may have run between the two locks.
            if (m_state == CoreState::Started) {
                sample.emplace();
                sample->uplinkTotal = m_proxy.uplinkTotal();
                sample->downlinkTotal = m_proxy.downlinkTotal();
                sample->connectionsOut = m_proxy.openConnections();
                sample->currentProfile = m_profileName;
            }
        }
        if (sample) {
            // The rate is the growth since the last sample, never negative. Totals of 500 and then
            // 800 give 300; if the total then drops to 120, the rate is 0 and 120 becomes the next
            // base.
            sample->uplink = std::max<std::int64_t>(0, sample->uplinkTotal - lastUp);
            sample->downlink = std::max<std::int64_t>(0, sample->downlinkTotal - lastDown);
            lastUp = sample->uplinkTotal;
            lastDown = sample->downlinkTotal;
            m_traffic.publish(*sample);
        }
        lock.lock();
    }
}

}  // namespace nimbrel
