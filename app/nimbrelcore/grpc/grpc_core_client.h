/*
 * Declares the client that serves CoreClient from one channel and one generated stub, both set up
 * in the constructor and left unchanged by the methods.
 */
#pragma once

#include "app/nimbrelcore/grpc/core_client.h"

#include "ncore/core.grpc.pb.h"

#include <grpcpp/channel.h>

#include <memory>

namespace quil {

// CoreClient over a real gRPC channel. The channel stays alive as long as this client or any of
// its calls.
class GrpcCoreClient final : public CoreClient {
public:
    explicit GrpcCoreClient(std::shared_ptr<grpc::Channel> channel);

    QCoro::Task<ncore::CoreInfoResponse> start(ncore::StartRequest request,
                                               CallOptions options) override;
    QCoro::Task<ncore::CoreInfoResponse> stop(ncommon::Empty request, CallOptions options) override;
    QCoro::Task<ncore::ParseResponse> parse(ncore::ParseRequest request,
                                            CallOptions options) override;
    QCoro::Task<ncore::CoreInfoResponse> changeNimbrelSettings(
        ncore::ChangeNimbrelSettingsRequest request, CallOptions options) override;
    QCoro::Task<ncore::WarpGenerationResponse> generateWarpConfig(
        ncore::GenerateWarpConfigRequest request, CallOptions options) override;

    Stream<ncore::CoreInfoResponse> coreInfoListener(ncommon::Empty request) override;
    Stream<ncore::LogMessage> logListener(ncore::LogRequest request) override;
    Stream<ncore::SystemInfo> getSystemInfoStream(ncommon::Empty request) override;

    // Returns a reference into this client; copy the pointer to keep the channel beyond the
    // client's life.
    const std::shared_ptr<grpc::Channel>& channel() const { return m_channel; }

private:
    // Must stay declared before m_stub: members are initialised in declaration order, and the stub
    // is built from this member after the constructor's argument has been moved into it.
    std::shared_ptr<grpc::Channel> m_channel;
    // NewStub yields a unique_ptr; it is held as shared so that the lambda of each call can own a
    // copy.
    std::shared_ptr<ncore::Core::Stub> m_stub;
};

}  // namespace quil
