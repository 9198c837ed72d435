/*
 * Routes each gateway operation to its own `ScriptedCall`, so the test decides the outcome. The
 * methods share one path: pack the arguments into a single request value, invoke the script with
 * default options, and await the task it returns. The two operations that answer a bool are set to
 * true on construction.
 */
#include "tests/support/fake_nimbrel_gateway.h"

namespace quil::test {

FakeNimbrelGateway::FakeNimbrelGateway() : NimbrelGateway(container) {
    reconnectTransportScript.setDefaultReply(true);
    confirmTransportScript.setDefaultReply(true);
}

// Arguments are named: g++ 12 can destroy the temporaries of a co_await twice.
QCoro::Task<void> FakeNimbrelGateway::connect(VpnMode mode) {
    auto call = connectScript.invoke(std::move(mode), {});
    co_await std::move(call);
}

QCoro::Task<std::optional<QString>> FakeNimbrelGateway::prepareReconnect(VpnMode mode) {
    auto call = prepareReconnectScript.invoke(std::move(mode), {});
    co_return co_await std::move(call);
}

QCoro::Task<void> FakeNimbrelGateway::reconnectPrepared(VpnMode mode, std::optional<QString> intent) {
    // A script takes a single request, so the mode and the intent travel as one
    // `ReconnectPreparedCall`.
    auto call = reconnectPreparedScript.invoke({std::move(mode), std::move(intent)}, {});
    co_await std::move(call);
}

QCoro::Task<bool> FakeNimbrelGateway::reconnectTransport(VpnMode mode, std::optional<QString> intent,
                                                         CurrencyCheck isCurrent,
                                                         ReplacementAdmission admitReplacement) {
    // Both callbacks are only passed on with the request; this method calls neither, so a test
    // that needs their verdict calls them itself.
    auto call = reconnectTransportScript.invoke(
        {std::move(mode), std::move(intent), std::move(isCurrent), std::move(admitReplacement)}, {});
    co_return co_await std::move(call);
}

QCoro::Task<bool> FakeNimbrelGateway::confirmTransport() {
    // `unit` fills the request slot of an operation without arguments.
    auto call = confirmTransportScript.invoke(unit, {});
    co_return co_await std::move(call);
}

QCoro::Task<void> FakeNimbrelGateway::disconnect() {
    auto call = disconnectScript.invoke(unit, {});
    co_await std::move(call);
}

QCoro::Task<void> FakeNimbrelGateway::restoreFailedStartStop() {
    auto call = restoreScript.invoke(unit, {});
    co_await std::move(call);
}

}  // namespace quil::test
