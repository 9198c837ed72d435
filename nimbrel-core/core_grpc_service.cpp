#include "nimbrel-core/core_grpc_service.h"

#include <cstdlib>

#include "nimbrel-core/call_gate.h"
#include "nimbrel-core/core_engine.h"
#include "nimbrel-core/hub_stream_reactor.h"
#include "nimbrel-core/wire_convert.h"

namespace nimbrel {
namespace {

StreamFault streamFault(const FaultSwitches& faults, std::string_view stream) {
    if (const auto code = faults.exitCode(stream))
        std::_Exit(*code);
    return faults.drops(stream) ? StreamFault::DropAfterFirst : StreamFault::None;
}

// A stream of every value the hub publishes, each converted whole.
template <typename Message, typename Value>
grpc::ServerWriteReactor<Message>* everyValue(BroadcastHub<Value>& hub, OpenStreams& streams,
                                              const FaultSwitches& faults, std::string_view stream) {
    return new HubStreamReactor<Message, Value>(
        hub, streams,
        [](const Value& value) {
            Message message;
            WireConvert::fill(value, message);
            return std::optional(std::move(message));
        },
        streamFault(faults, stream));
}

}  // namespace

grpc::ServerUnaryReactor* CoreGrpcService::Start(grpc::CallbackServerContext* context,
                                                 const ncore::StartRequest* request,
                                                 ncore::CoreInfoResponse* response) {
    return CallGate::run(context, m_check, m_engine.faults(), "Start", [&] {
        WireConvert::fill(m_engine.start(WireConvert::toCommand(*request)), *response);
        return grpc::Status::OK;
    });
}

grpc::ServerUnaryReactor* CoreGrpcService::Stop(grpc::CallbackServerContext* context,
                                                const ncommon::Empty*,
                                                ncore::CoreInfoResponse* response) {
    return CallGate::run(context, m_check, m_engine.faults(), "Stop", [&] {
        WireConvert::fill(m_engine.stop(), *response);
        return grpc::Status::OK;
    });
}

grpc::ServerUnaryReactor* CoreGrpcService::Parse(grpc::CallbackServerContext* context,
                                                 const ncore::ParseRequest* request,
                                                 ncore::ParseResponse* response) {
    return CallGate::run(context, m_check, m_engine.faults(), "Parse", [&] {
        WireConvert::fill(m_engine.parse(WireConvert::toCommand(*request)), *response);
        return grpc::Status::OK;
    });
}

grpc::ServerUnaryReactor* CoreGrpcService::ChangeNimbrelSettings(
    grpc::CallbackServerContext* context, const ncore::ChangeNimbrelSettingsRequest* request,
    ncore::CoreInfoResponse* response) {
    return CallGate::run(context, m_check, m_engine.faults(), "ChangeNimbrelSettings", [&] {
        WireConvert::fill(m_engine.changeOptions(request->nimbrelsettingsjson()), *response);
        return grpc::Status::OK;
    });
}

grpc::ServerUnaryReactor* CoreGrpcService::GenerateWarpConfig(
    grpc::CallbackServerContext* context, const ncore::GenerateWarpConfigRequest* request,
    ncore::WarpGenerationResponse* response) {
    return CallGate::run(context, m_check, m_engine.faults(), "GenerateWarpConfig", [&] {
        auto account = m_engine.generateWarp(WireConvert::toCommand(*request));
        if (!account)
            return grpc::Status(grpc::StatusCode::INTERNAL, account.error());
        WireConvert::fill(*account, *response);
        return grpc::Status::OK;
    });
}

grpc::ServerWriteReactor<ncore::CoreInfoResponse>* CoreGrpcService::CoreInfoListener(
    grpc::CallbackServerContext* context, const ncommon::Empty*) {
    return CallGate::stream<ncore::CoreInfoResponse>(context, m_check, [&] {
        return everyValue<ncore::CoreInfoResponse>(m_engine.statusHub(), m_streams, m_engine.faults(),
                                                   "CoreInfoListener");
    });
}

grpc::ServerWriteReactor<ncore::LogMessage>* CoreGrpcService::LogListener(
    grpc::CallbackServerContext* context, const ncore::LogRequest* request) {
    return CallGate::stream<ncore::LogMessage>(
        context, m_check, [&]() -> grpc::ServerWriteReactor<ncore::LogMessage>* {
            const auto fault = streamFault(m_engine.faults(), "LogListener");
            const auto least = WireConvert::toLevel(request->level());
            return new HubStreamReactor<ncore::LogMessage, LogEntry>(
                m_engine.logHub(), m_streams,
                [least](const LogEntry& entry) -> std::optional<ncore::LogMessage> {
                    if (static_cast<int>(entry.level) < static_cast<int>(least))
                        return std::nullopt;
                    ncore::LogMessage message;
                    WireConvert::fill(entry, message);
                    return message;
                },
                fault);
        });
}

grpc::ServerWriteReactor<ncore::SystemInfo>* CoreGrpcService::GetSystemInfoStream(
    grpc::CallbackServerContext* context, const ncommon::Empty*) {
    return CallGate::stream<ncore::SystemInfo>(context, m_check, [&] {
        return everyValue<ncore::SystemInfo>(m_engine.trafficHub(), m_streams, m_engine.faults(),
                                             "GetSystemInfoStream");
    });
}

}  // namespace nimbrel
