#include "app/nimbrelcore/grpc/grpc_core_client.h"

#include "app/nimbrelcore/grpc/server_stream_call.h"
#include "app/nimbrelcore/grpc/unary_call.h"

namespace quil {

// Each call holds the stub until it has started; the call itself keeps the channel alive.

GrpcCoreClient::GrpcCoreClient(std::shared_ptr<grpc::Channel> channel)
    : m_channel(std::move(channel)), m_stub(ncore::Core::NewStub(m_channel)) {}

QCoro::Task<ncore::CoreInfoResponse> GrpcCoreClient::start(ncore::StartRequest request,
                                                           CallOptions options) {
    return unaryCall<ncore::StartRequest, ncore::CoreInfoResponse>(
        std::move(request), options,
        [stub = m_stub](auto* context, auto* body, auto* reply, auto done) {
            stub->async()->Start(context, body, reply, std::move(done));
        });
}

QCoro::Task<ncore::CoreInfoResponse> GrpcCoreClient::stop(ncommon::Empty request,
                                                          CallOptions options) {
    return unaryCall<ncommon::Empty, ncore::CoreInfoResponse>(
        std::move(request), options,
        [stub = m_stub](auto* context, auto* body, auto* reply, auto done) {
            stub->async()->Stop(context, body, reply, std::move(done));
        });
}

QCoro::Task<ncore::ParseResponse> GrpcCoreClient::parse(ncore::ParseRequest request,
                                                        CallOptions options) {
    return unaryCall<ncore::ParseRequest, ncore::ParseResponse>(
        std::move(request), options,
        [stub = m_stub](auto* context, auto* body, auto* reply, auto done) {
            stub->async()->Parse(context, body, reply, std::move(done));
        });
}

QCoro::Task<ncore::CoreInfoResponse> GrpcCoreClient::changeNimbrelSettings(
    ncore::ChangeNimbrelSettingsRequest request, CallOptions options) {
    return unaryCall<ncore::ChangeNimbrelSettingsRequest, ncore::CoreInfoResponse>(
        std::move(request), options,
        [stub = m_stub](auto* context, auto* body, auto* reply, auto done) {
            stub->async()->ChangeNimbrelSettings(context, body, reply, std::move(done));
        });
}

QCoro::Task<ncore::WarpGenerationResponse> GrpcCoreClient::generateWarpConfig(
    ncore::GenerateWarpConfigRequest request, CallOptions options) {
    return unaryCall<ncore::GenerateWarpConfigRequest, ncore::WarpGenerationResponse>(
        std::move(request), options,
        [stub = m_stub](auto* context, auto* body, auto* reply, auto done) {
            stub->async()->GenerateWarpConfig(context, body, reply, std::move(done));
        });
}

Stream<ncore::CoreInfoResponse> GrpcCoreClient::coreInfoListener(ncommon::Empty request) {
    return ServerStreamCall<ncommon::Empty, ncore::CoreInfoResponse>::stream(
        std::move(request), [stub = m_stub](auto* context, auto* body, auto* reactor) {
            stub->async()->CoreInfoListener(context, body, reactor);
        });
}

Stream<ncore::LogMessage> GrpcCoreClient::logListener(ncore::LogRequest request) {
    return ServerStreamCall<ncore::LogRequest, ncore::LogMessage>::stream(
        std::move(request), [stub = m_stub](auto* context, auto* body, auto* reactor) {
            stub->async()->LogListener(context, body, reactor);
        });
}

Stream<ncore::SystemInfo> GrpcCoreClient::getSystemInfoStream(ncommon::Empty request) {
    return ServerStreamCall<ncommon::Empty, ncore::SystemInfo>::stream(
        std::move(request), [stub = m_stub](auto* context, auto* body, auto* reactor) {
            stub->async()->GetSystemInfoStream(context, body, reactor);
        });
}

}  // namespace quil
