/*
 * Plain value types that carry states, reports, logs, traffic figures, commands and their outcomes
 * between the core and its callers, with no behaviour beyond defaults and one comparison.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace nimbrel {

// The core's own vocabulary; numbers match the wire enumerations so the gRPC layer converts
// by value.
enum class CoreState { Stopped = 0, Starting = 1, Started = 2, Stopping = 3 };

// The values must stay contiguous from 0: FaultSwitches keeps a name table in this same order and
// casts a table index straight to a MessageKind, so index 4 becomes StartService. A kind added or
// moved here needs the same change there.
enum class MessageKind {
    Empty = 0,
    EmptyConfiguration = 1,
    StartCommandServer = 2,
    CreateService = 3,
    StartService = 4,
    UnexpectedError = 5,
    AlreadyStarted = 6,
    AlreadyStopped = 7,
    InstanceNotFound = 8,
    InstanceNotStopped = 9,
    InstanceNotStarted = 10,
    ErrorBuildingConfig = 11,
    ErrorParsingConfig = 12,
    ErrorReadingConfig = 13,
    ErrorExtension = 14,
};

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Fatal = 5 };

struct CoreReport {
    CoreState state = CoreState::Stopped;
    MessageKind kind = MessageKind::Empty;
    std::string message;

    // Compares state, kind and message together, so two Stopped reports that differ only in their
    // text count as different.
    friend bool operator==(const CoreReport&, const CoreReport&) = default;
};

struct LogEntry {
    LogLevel level = LogLevel::Info;
    std::string message;
    std::chrono::system_clock::time_point time;
};

// The counters are signed 64-bit, so byte totals beyond 4 GB still fit.
struct TrafficSample {
    std::int64_t uplink = 0;
    std::int64_t downlink = 0;
    std::int64_t uplinkTotal = 0;
    std::int64_t downlinkTotal = 0;
    std::int32_t connectionsOut = 0;
    std::string currentProfile;
};

struct StartCommand {
    std::string configPath;
    std::string configContent;
    std::string configName;
};

struct ParseCommand {
    std::string content;
    std::string configPath;
    std::string tempPath;
};

struct ParseOutcome {
    bool ok = false;
    std::string content;
    std::string message;
};

struct WarpRequest {
    std::string licenseKey;
    std::string accountId;
    std::string accessToken;
};

struct WarpAccountData {
    std::string accountId;
    std::string accessToken;
    std::string log;
    std::string privateKey;
    std::string localAddressIpv4;
    std::string localAddressIpv6;
    std::string peerPublicKey;
    std::string clientId;
};

}  // namespace nimbrel
