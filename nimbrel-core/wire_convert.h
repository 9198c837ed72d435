#pragma once

#include "hello/hello.pb.h"
#include "ncore/core.pb.h"
#include "nimbrel-core/core_types.h"

namespace nimbrel {

// Between the core's own types and the messages of the core API; the enumerations share
// their numbers, so values convert one to one.
class WireConvert {
public:
    static StartCommand toCommand(const ncore::StartRequest& request);
    static ParseCommand toCommand(const ncore::ParseRequest& request);
    static WarpRequest toCommand(const ncore::GenerateWarpConfigRequest& request);
    static LogLevel toLevel(ncore::LogLevel level);

    static void fill(const CoreReport& report, ncore::CoreInfoResponse& response);
    static void fill(const ParseOutcome& outcome, ncore::ParseResponse& response);
    static void fill(const WarpAccountData& account, ncore::WarpGenerationResponse& response);
    static void fill(const LogEntry& entry, ncore::LogMessage& message);
    static void fill(const TrafficSample& sample, ncore::SystemInfo& info);
};

}  // namespace nimbrel
