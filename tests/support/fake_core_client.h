#pragma once

#include "app/nimbrelcore/grpc/core_client.h"
#include "tests/support/scripted_call.h"
#include "tests/support/scripted_stream.h"

namespace quil::test {

// A CoreClient whose every method is scripted by the test: unary methods answer from a queue of
// replies, errors and holds (see ScriptedCall); streams deliver what the test pushes (see
// ScriptedStream). Every request is recorded. By default Start answers STARTED, Stop STOPPED,
// and the rest an empty reply.
class FakeCoreClient final : public CoreClient {
public:
    // With a scheduler (a FakeClock), held calls honour their deadlines.
    explicit FakeCoreClient(Scheduler* scheduler = nullptr);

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

    ScriptedCall<ncore::StartRequest, ncore::CoreInfoResponse> startScript;
    ScriptedCall<ncommon::Empty, ncore::CoreInfoResponse> stopScript;
    ScriptedCall<ncore::ParseRequest, ncore::ParseResponse> parseScript;
    ScriptedCall<ncore::ChangeNimbrelSettingsRequest, ncore::CoreInfoResponse> settingsScript;
    ScriptedCall<ncore::GenerateWarpConfigRequest, ncore::WarpGenerationResponse> warpScript;
    ScriptedStream<ncommon::Empty, ncore::CoreInfoResponse> coreInfoStream;
    ScriptedStream<ncore::LogRequest, ncore::LogMessage> logStream;
    ScriptedStream<ncommon::Empty, ncore::SystemInfo> systemInfoStream;
};

}  // namespace quil::test
