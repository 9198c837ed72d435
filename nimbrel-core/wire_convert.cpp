/*
 * Copies fields between the protobuf messages of the core API and the core's plain structs,
 * holding no state. Requests come in through toCommand and toLevel, and results go out through
 * fill, which writes into a message the caller owns. Enumerations cross by static_cast, so a
 * number changed on one side must be changed on the other too.
 */
#include "nimbrel-core/wire_convert.h"

#include <chrono>

namespace nimbrel {

StartCommand WireConvert::toCommand(const ncore::StartRequest& request) {
    // The struct is filled by position, so reordering its fields would put values in the wrong
    // place, with no compile error where the types match.
    return StartCommand{request.configpath(), request.configcontent(), request.configname()};
}

ParseCommand WireConvert::toCommand(const ncore::ParseRequest& request) {
    return ParseCommand{request.content(), request.configpath(), request.temppath()};
}

WarpRequest WireConvert::toCommand(const ncore::GenerateWarpConfigRequest& request) {
    return WarpRequest{request.licensekey(), request.accountid(), request.accesstoken()};
}

LogLevel WireConvert::toLevel(ncore::LogLevel level) {
    const int value = static_cast<int>(level);
    // A number outside the known range, such as -1, becomes Trace instead of a level that has no
    // name.
    if (value < 0 || value > static_cast<int>(LogLevel::Fatal))
        return LogLevel::Trace;
    return static_cast<LogLevel>(value);
}

void WireConvert::fill(const CoreReport& report, ncore::CoreInfoResponse& response) {
    response.set_corestate(static_cast<ncore::CoreStates>(report.state));
    response.set_messagetype(static_cast<ncore::MessageType>(report.kind));
    response.set_message(report.message);
}

void WireConvert::fill(const ParseOutcome& outcome, ncore::ParseResponse& response) {
    response.set_responsecode(outcome.ok ? ncommon::OK : ncommon::FAILED);
    response.set_content(outcome.content);
    response.set_message(outcome.message);
}

void WireConvert::fill(const WarpAccountData& account, ncore::WarpGenerationResponse& response) {
    response.mutable_account()->set_accountid(account.accountId);
    response.mutable_account()->set_accesstoken(account.accessToken);
    response.set_log(account.log);
    // Calling mutable_config creates the nested message, so it is present in the reply even when
    // its strings are empty.
    auto* config = response.mutable_config();
    config->set_private_key(account.privateKey);
    config->set_local_address_ipv4(account.localAddressIpv4);
    config->set_local_address_ipv6(account.localAddressIpv6);
    config->set_peer_public_key(account.peerPublicKey);
    config->set_client_id(account.clientId);
}

void WireConvert::fill(const LogEntry& entry, ncore::LogMessage& message) {
    message.set_level(static_cast<ncore::LogLevel>(entry.level));
    message.set_type(ncore::CORE);
    message.set_message(entry.message);
    const auto since = entry.time.time_since_epoch();
    // The time is split into whole seconds and the rest: 12.345 s gives 12 seconds and 345000000
    // nanos, which fits 32 bits.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    message.mutable_time()->set_seconds(seconds.count());
    message.mutable_time()->set_nanos(static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()));
}

void WireConvert::fill(const TrafficSample& sample, ncore::SystemInfo& info) {
    // Having a sample is what marks traffic as available.
    info.set_trafficavailable(true);
    info.set_uplink(sample.uplink);
    info.set_downlink(sample.downlink);
    info.set_uplinktotal(sample.uplinkTotal);
    info.set_downlinktotal(sample.downlinkTotal);
    info.set_connectionsout(sample.connectionsOut);
    info.set_currentprofile(sample.currentProfile);
}

}  // namespace nimbrel
