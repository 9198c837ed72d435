/*
 * Routes each client method to a script object of its own, so a test can script and inspect one
 * method without disturbing the others. Unary methods pass their request and call options to
 * `invoke`, and stream methods pass their request to `open`.
 */
#include "tests/support/fake_core_client.h"

namespace quil::test {

namespace {

// Sets the core state alone; the other fields keep their protobuf defaults.
ncore::CoreInfoResponse stateReply(ncore::CoreStates state) {
    ncore::CoreInfoResponse reply;
    reply.set_corestate(state);
    return reply;
}

}  // namespace

// The scheduler goes to the unary scripts and not to the streams, whose methods take no call
// options and so no deadline.
FakeCoreClient::FakeCoreClient(Scheduler* scheduler)
    : startScript(scheduler),
      stopScript(scheduler),
      parseScript(scheduler),
      settingsScript(scheduler),
      warpScript(scheduler) {
    // Start and stop answer with the same message type, so the state set here is what tells their
    // default replies apart.
    startScript.setDefaultReply(stateReply(ncore::STARTED));
    stopScript.setDefaultReply(stateReply(ncore::STOPPED));
}

// Not a coroutine itself: the script is invoked during the call, and its task is handed back as it
// is.
QCoro::Task<ncore::CoreInfoResponse> FakeCoreClient::start(ncore::StartRequest request,
                                                           CallOptions options) {
    return startScript.invoke(std::move(request), options);
}

QCoro::Task<ncore::CoreInfoResponse> FakeCoreClient::stop(ncommon::Empty request,
                                                          CallOptions options) {
    return stopScript.invoke(std::move(request), options);
}

QCoro::Task<ncore::ParseResponse> FakeCoreClient::parse(ncore::ParseRequest request,
                                                        CallOptions options) {
    return parseScript.invoke(std::move(request), options);
}

QCoro::Task<ncore::CoreInfoResponse> FakeCoreClient::changeNimbrelSettings(
    ncore::ChangeNimbrelSettingsRequest request, CallOptions options) {
    return settingsScript.invoke(std::move(request), options);
}

QCoro::Task<ncore::WarpGenerationResponse> FakeCoreClient::generateWarpConfig(
    ncore::GenerateWarpConfigRequest request, CallOptions options) {
    return warpScript.invoke(std::move(request), options);
}

Stream<ncore::CoreInfoResponse> FakeCoreClient::coreInfoListener(ncommon::Empty request) {
    return coreInfoStream.open(std::move(request));
}

Stream<ncore::LogMessage> FakeCoreClient::logListener(ncore::LogRequest request) {
    return logStream.open(std::move(request));
}

Stream<ncore::SystemInfo> FakeCoreClient::getSystemInfoStream(ncommon::Empty request) {
    return systemInfoStream.open(std::move(request));
}

}  // namespace quil::test
