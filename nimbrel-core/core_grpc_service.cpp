/*
 * Connects the generated asynchronous service to the engine. Unary methods go through listenUnary,
 * which wraps their work in CallGate::run; streams are admitted by CallGate::admit and then fed
 * from an engine hub through hubSource. Requests are converted by WireConvert on the way in and
 * answers on the way out. Start and settings requests must also pass the call scope before the
 * engine sees them. Handlers keep this object and the hubs by reference, so both must live as long
 * as calls can arrive.
 */
#include "nimbrel-core/core_grpc_service.h"

#include <cstdlib>

#include "nimbrel-core/broadcast_hub.h"
#include "nimbrel-core/call_gate.h"
#include "nimbrel-core/core_engine.h"
#include "nimbrel-core/stream_call.h"
#include "nimbrel-core/unary_call.h"
#include "nimbrel-core/wire_convert.h"

namespace nimbrel {
namespace {

using Service = ncore::Core::AsyncService;

// An exit code set for the stream ends the whole process on the spot, without running destructors.
// It is called while a source is being built, so it takes effect when an admitted caller opens the
// stream, not when the server starts.
StreamFault streamFault(const FaultSwitches& faults, std::string_view stream) {
    if (const auto code = faults.exitCode(stream))
        std::_Exit(*code);
    return faults.drops(stream) ? StreamFault::DropAfterFirst : StreamFault::None;
}

// The messages of a stream fed by a hub: each published value that `convert` turns into a
// message. The server's closing ends the stream through `streams`.
template <typename Message, typename Value, typename Convert>
StreamSource<Message> hubSource(BroadcastHub<Value>& hub, OpenStreams& streams, Convert convert,
                                StreamFault fault) {
    StreamSource<Message> source;
    source.fault = fault;
    // Nothing is subscribed until the stream call invokes this with its own push function. The hub
    // is held by reference and convert by value, so each subscription has its own copy of the
    // filter.
    source.subscribe = [&hub, convert](typename StreamSource<Message>::Push push) {
        const auto id = hub.subscribe([convert, push](const Value& value) {
            // An empty result drops the value for this listener alone; this is how the log stream
            // filters by level.
            if (std::optional<Message> message = convert(value))
                push(std::move(*message));
        });
        // Whoever subscribed must call the returned Stop, or the hub keeps calling push for a
        // stream that has ended.
        return typename StreamSource<Message>::Stop([&hub, id] { hub.unsubscribe(id); });
    };
    source.close =
        [&streams](std::function<void()> end) -> std::optional<typename StreamSource<Message>::Stop> {
        const auto id = streams.add(std::move(end));
        // Without an id there is no entry to remove later, so the caller gets nullopt instead of a
        // Stop and can tell that the stream was not taken in.
        if (!id)
            return std::nullopt;
        return [&streams, id = *id] { streams.remove(id); };
    };
    return source;
}

// Every value the hub publishes, each converted whole.
template <typename Message, typename Value>
std::optional<Message> whole(const Value& value) {
    Message message;
    WireConvert::fill(value, message);
    return message;
}

}  // namespace

// Takes the generated Request method as a member pointer and the handler as a callable, so each
// method needs only one registration. The name is kept as a view for as long as calls are served,
// so pass a literal.
template <typename Request, typename Response, typename Ask, typename Work>
void CoreGrpcService::listenUnary(ServerQueue& queue, std::string_view method, Ask ask, Work work) {
    UnaryCall<Request, Response>::listen(
        queue,
        [this, ask](grpc::ServerContext* context, Request* request,
                    grpc::ServerAsyncResponseWriter<Response>* responder,
                    grpc::ServerCompletionQueue* cq, void* tag) {
            (m_service.*ask)(context, request, responder, cq, cq, tag);
        },
        [this, method, work](const grpc::ServerContext& context, const Request& request,
                             Response& response) {
            // Fault switches are read for each call, so a change to them applies to the next call
            // without registering again.
            return CallGate::run(context, m_check, m_scope, m_engine.faults(), method,
                                 [&] { return work(request, response); });
        });
}

// Logs the same text the caller receives, so the two can be matched.
grpc::Status CoreGrpcService::refuse(const std::string& reason) {
    m_engine.log(LogLevel::Warning, reason);
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, reason);
}

// Registers each method once with its request type, response type and handler. The names given as
// strings are what the gate and the fault switches see, so they must match the RPC they stand
// beside.
void CoreGrpcService::listen(ServerQueue& queue) {
    using namespace ncore;
    listenUnary<StartRequest, CoreInfoResponse>(
        queue, "Start", &Service::RequestStart,
        [this](const StartRequest& request, CoreInfoResponse& response) {
            // The scope judges the converted command, the same object the engine then receives, so
            // what was checked is what runs.
            const auto command = WireConvert::toCommand(request);
            if (auto admitted = m_scope.admitsStart(command); !admitted)
                return refuse(admitted.error());
            // A failed start still ends with an OK status: the state, kind and message in the
            // response carry the failure. INTERNAL or PERMISSION_DENIED would hide them from the
            // client.
            WireConvert::fill(m_engine.start(command), response);
            return grpc::Status::OK;
        });
    listenUnary<ncommon::Empty, CoreInfoResponse>(
        queue, "Stop", &Service::RequestStop, [this](const ncommon::Empty&, CoreInfoResponse& response) {
            WireConvert::fill(m_engine.stop(), response);
            return grpc::Status::OK;
        });
    listenUnary<ParseRequest, ParseResponse>(
        queue, "Parse", &Service::RequestParse,
        [this](const ParseRequest& request, ParseResponse& response) {
            // Parse errors travel inside the response too, as a ParseOutcome that did not succeed.
            WireConvert::fill(m_engine.parse(WireConvert::toCommand(request)), response);
            return grpc::Status::OK;
        });
    listenUnary<ChangeNimbrelSettingsRequest, CoreInfoResponse>(
        queue, "ChangeNimbrelSettings", &Service::RequestChangeNimbrelSettings,
        [this](const ChangeNimbrelSettingsRequest& request, CoreInfoResponse& response) {
            // The raw JSON is checked before changeOptions, because that call applies the options
            // at once.
            if (auto admitted = m_scope.admitsOptions(request.nimbrelsettingsjson()); !admitted)
                return refuse(admitted.error());
            WireConvert::fill(m_engine.changeOptions(request.nimbrelsettingsjson()), response);
            return grpc::Status::OK;
        });
    listenUnary<GenerateWarpConfigRequest, WarpGenerationResponse>(
        queue, "GenerateWarpConfig", &Service::RequestGenerateWarpConfig,
        [this](const GenerateWarpConfigRequest& request, WarpGenerationResponse& response) {
            auto account = m_engine.generateWarp(WireConvert::toCommand(request));
            // Unlike the core's state reports, WarpAccountData is returned only on success, so an
            // error has to become a gRPC status.
            if (!account)
                return grpc::Status(grpc::StatusCode::INTERNAL, account.error());
            WireConvert::fill(*account, response);
            return grpc::Status::OK;
        });

    // An admitted caller's stream, else its refusal.
    const auto admitted = [this](const grpc::ServerContext& context, std::string_view method,
                                 auto open) {
        using Source = decltype(open());
        // The decltype above does not run open, which is called only after admission. A refused
        // caller therefore gets no source and sets off no stream fault.
        if (auto status = CallGate::admit(context, m_check, m_scope, method); !status.ok())
            return std::expected<Source, grpc::Status>(std::unexpected(status));
        return std::expected<Source, grpc::Status>(open());
    };
    StreamCall<ncommon::Empty, CoreInfoResponse>::listen(
        queue,
        [this](auto* context, auto* request, auto* writer, auto* cq, void* tag) {
            m_service.RequestCoreInfoListener(context, request, writer, cq, cq, tag);
        },
        [this, admitted](const grpc::ServerContext& context, const ncommon::Empty&) {
            return admitted(context, "CoreInfoListener", [&] {
                // The hub replays its latest report, so a new listener learns the current state
                // without waiting for a change.
                return hubSource<CoreInfoResponse>(
                    m_engine.statusHub(), m_streams, whole<CoreInfoResponse, CoreReport>,
                    streamFault(m_engine.faults(), "CoreInfoListener"));
            });
        });
    StreamCall<LogRequest, LogMessage>::listen(
        queue,
        [this](auto* context, auto* request, auto* writer, auto* cq, void* tag) {
            m_service.RequestLogListener(context, request, writer, cq, cq, tag);
        },
        [this, admitted](const grpc::ServerContext& context, const LogRequest& request) {
            return admitted(context, "LogListener", [&] {
                const auto fault = streamFault(m_engine.faults(), "LogListener");
                // The level is taken from the request once and fixed for the life of the stream.
                const auto least = WireConvert::toLevel(request.level());
                return hubSource<LogMessage>(
                    m_engine.logHub(), m_streams,
                    [least](const LogEntry& entry) -> std::optional<LogMessage> {
                        // This filter can only narrow the engine's own. If the options log from
                        // Warning up, a listener asking for Debug still gets no Debug entries, as
                        // CoreEngine::log drops them before the hub.
                        if (static_cast<int>(entry.level) < static_cast<int>(least))
                            return std::nullopt;
                        LogMessage message;
                        WireConvert::fill(entry, message);
                        return message;
                    },
                    fault);
            });
        });
    StreamCall<ncommon::Empty, SystemInfo>::listen(
        queue,
        [this](auto* context, auto* request, auto* writer, auto* cq, void* tag) {
            m_service.RequestGetSystemInfoStream(context, request, writer, cq, cq, tag);
        },
        [this, admitted](const grpc::ServerContext& context, const ncommon::Empty&) {
            return admitted(context, "GetSystemInfoStream", [&] {
                // Samples appear about once a second while the core is started; between runs the
                // stream stays open and silent after the replayed value.
                return hubSource<SystemInfo>(m_engine.trafficHub(), m_streams,
                                             whole<SystemInfo, TrafficSample>,
                                             streamFault(m_engine.faults(), "GetSystemInfoStream"));
            });
        });
}

}  // namespace nimbrel
