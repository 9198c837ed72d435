#pragma once

#include "ncore/core.grpc.pb.h"
#include "nimbrel-core/open_streams.h"

namespace nimbrel {

class CallerCheck;
class CoreEngine;

// The ncore.Core service: admits the caller, converts each request, lets the engine answer it
// and converts the answer back. Streams replay the latest status and statistics to each new
// listener. The engine and the check must outlive the service.
class CoreGrpcService : public ncore::Core::CallbackService {
public:
    CoreGrpcService(CoreEngine& engine, const CallerCheck& check)
        : m_engine(engine), m_check(check) {}

    grpc::ServerUnaryReactor* Start(grpc::CallbackServerContext* context,
                                    const ncore::StartRequest* request,
                                    ncore::CoreInfoResponse* response) override;
    grpc::ServerUnaryReactor* Stop(grpc::CallbackServerContext* context,
                                   const ncommon::Empty* request,
                                   ncore::CoreInfoResponse* response) override;
    grpc::ServerUnaryReactor* Parse(grpc::CallbackServerContext* context,
                                    const ncore::ParseRequest* request,
                                    ncore::ParseResponse* response) override;
    grpc::ServerUnaryReactor* ChangeNimbrelSettings(
        grpc::CallbackServerContext* context, const ncore::ChangeNimbrelSettingsRequest* request,
        ncore::CoreInfoResponse* response) override;
    grpc::ServerUnaryReactor* GenerateWarpConfig(grpc::CallbackServerContext* context,
                                                 const ncore::GenerateWarpConfigRequest* request,
                                                 ncore::WarpGenerationResponse* response) override;
    grpc::ServerWriteReactor<ncore::CoreInfoResponse>* CoreInfoListener(
        grpc::CallbackServerContext* context, const ncommon::Empty* request) override;
    grpc::ServerWriteReactor<ncore::LogMessage>* LogListener(
        grpc::CallbackServerContext* context, const ncore::LogRequest* request) override;
    grpc::ServerWriteReactor<ncore::SystemInfo>* GetSystemInfoStream(
        grpc::CallbackServerContext* context, const ncommon::Empty* request) override;

    // Ends every open stream, and every stream opened later, with UNAVAILABLE.
    void closeStreams() { m_streams.closeAll(); }

private:
    CoreEngine& m_engine;
    const CallerCheck& m_check;
    OpenStreams m_streams;
};

}  // namespace nimbrel
