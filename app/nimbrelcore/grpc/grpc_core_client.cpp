/*
 * Maps the methods of the client interface onto the generated `ncore.Core` stub. A unary method
 * hands unaryCall its request, the options and a lambda naming the stub method to prepare; a
 * listener gives ServerStreamCall the request and the same kind of lambda. Context, request body
 * and completion queue reach the lambda as arguments, so the client holds no per-call state, and
 * what concurrent calls share here is the stub.
 */
#include "app/nimbrelcore/grpc/grpc_core_client.h"

#include "app/nimbrelcore/grpc/server_stream_call.h"
#include "app/nimbrelcore/grpc/unary_call.h"

namespace quil {

// Each call holds the stub until it has started; the call itself keeps the channel alive.

GrpcCoreClient::GrpcCoreClient(std::shared_ptr<grpc::Channel> channel)
    : m_channel(std::move(channel)), m_stub(ncore::Core::NewStub(m_channel)) {}

// Not a coroutine itself: it returns the task unaryCall made. The lambda captures a copy of the
// stub pointer instead of `this`, so it stays usable even if the client is destroyed before it
// runs.
QCoro::Task<ncore::CoreInfoResponse> GrpcCoreClient::start(ncore::StartRequest request,
                                                           CallOptions options) {
    return unaryCall<ncore::StartRequest, ncore::CoreInfoResponse>(
        std::move(request), options,
        [stub = m_stub](auto* context, const auto& body, auto* queue) {
            // PrepareAsync creates the call bound to the queue but sends nothing; the call begins
            // when StartCall is invoked on the returned reader.
            return stub->PrepareAsyncStart(context, body, queue);
        });
}

QCoro::Task<ncore::CoreInfoResponse> GrpcCoreClient::stop(ncommon::Empty request,
                                                          CallOptions options) {
    return unaryCall<ncommon::Empty, ncore::CoreInfoResponse>(
        std::move(request), options,
        [stub = m_stub](auto* context, const auto& body, auto* queue) {
            return stub->PrepareAsyncStop(context, body, queue);
        });
}

QCoro::Task<ncore::ParseResponse> GrpcCoreClient::parse(ncore::ParseRequest request,
                                                        CallOptions options) {
    return unaryCall<ncore::ParseRequest, ncore::ParseResponse>(
        std::move(request), options,
        [stub = m_stub](auto* context, const auto& body, auto* queue) {
            return stub->PrepareAsyncParse(context, body, queue);
        });
}

QCoro::Task<ncore::CoreInfoResponse> GrpcCoreClient::changeNimbrelSettings(
    ncore::ChangeNimbrelSettingsRequest request, CallOptions options) {
    // The reply type is the same as for start and stop, so the request type is what keeps a wrong
    // stub method in the lambda from compiling.
    return unaryCall<ncore::ChangeNimbrelSettingsRequest, ncore::CoreInfoResponse>(
        std::move(request), options,
        [stub = m_stub](auto* context, const auto& body, auto* queue) {
            return stub->PrepareAsyncChangeNimbrelSettings(context, body, queue);
        });
}

QCoro::Task<ncore::WarpGenerationResponse> GrpcCoreClient::generateWarpConfig(
    ncore::GenerateWarpConfigRequest request, CallOptions options) {
    return unaryCall<ncore::GenerateWarpConfigRequest, ncore::WarpGenerationResponse>(
        std::move(request), options,
        [stub = m_stub](auto* context, const auto& body, auto* queue) {
            return stub->PrepareAsyncGenerateWarpConfig(context, body, queue);
        });
}

// Listeners take no CallOptions, so a caller has no way to pass a deadline for them here.
Stream<ncore::CoreInfoResponse> GrpcCoreClient::coreInfoListener(ncommon::Empty request) {
    return ServerStreamCall<ncommon::Empty, ncore::CoreInfoResponse>::stream(
        std::move(request), [stub = m_stub](auto* context, const auto& body, auto* queue) {
            return stub->PrepareAsyncCoreInfoListener(context, body, queue);
        });
}

Stream<ncore::LogMessage> GrpcCoreClient::logListener(ncore::LogRequest request) {
    return ServerStreamCall<ncore::LogRequest, ncore::LogMessage>::stream(
        std::move(request), [stub = m_stub](auto* context, const auto& body, auto* queue) {
            return stub->PrepareAsyncLogListener(context, body, queue);
        });
}

// Sends the same request type as coreInfoListener; the reply type and the stub method tell the two
// apart.
Stream<ncore::SystemInfo> GrpcCoreClient::getSystemInfoStream(ncommon::Empty request) {
    return ServerStreamCall<ncommon::Empty, ncore::SystemInfo>::stream(
        std::move(request), [stub = m_stub](auto* context, const auto& body, auto* queue) {
            return stub->PrepareAsyncGetSystemInfoStream(context, body, queue);
        });
}

}  // namespace quil
