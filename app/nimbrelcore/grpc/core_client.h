#pragma once

#include "app/core/async/stream.h"
#include "app/nimbrelcore/grpc/call_options.h"

#include "ncommon/common.pb.h"
#include "ncore/core.pb.h"

#include <qcoro/qcorotask.h>

namespace quil {

// The client of the core's `ncore.Core` service, one per channel. Unary calls yield the reply or
// throw GrpcError; streams send their request once and deliver the replies until the server ends
// them, the call fails (a GrpcError, then the end) or the listener cancels. Used on the app's
// event loop only. Callers compare clients by identity (the foreground and the background client
// may be one object), so clients are held by shared_ptr.
class CoreClient {
public:
    virtual ~CoreClient() = default;

    virtual QCoro::Task<ncore::CoreInfoResponse> start(ncore::StartRequest request,
                                                       CallOptions options) = 0;
    virtual QCoro::Task<ncore::CoreInfoResponse> stop(ncommon::Empty request,
                                                      CallOptions options) = 0;
    virtual QCoro::Task<ncore::ParseResponse> parse(ncore::ParseRequest request,
                                                    CallOptions options) = 0;
    virtual QCoro::Task<ncore::CoreInfoResponse> changeNimbrelSettings(
        ncore::ChangeNimbrelSettingsRequest request, CallOptions options) = 0;
    virtual QCoro::Task<ncore::WarpGenerationResponse> generateWarpConfig(
        ncore::GenerateWarpConfigRequest request, CallOptions options) = 0;

    virtual Stream<ncore::CoreInfoResponse> coreInfoListener(ncommon::Empty request) = 0;
    virtual Stream<ncore::LogMessage> logListener(ncore::LogRequest request) = 0;
    virtual Stream<ncore::SystemInfo> getSystemInfoStream(ncommon::Empty request) = 0;
};

}  // namespace quil
