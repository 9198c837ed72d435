#pragma once

#include "app/core/container/container.h"
#include "app/quil/data/nimbrel_gateway.h"
#include "tests/support/scripted_call.h"

namespace quil::test {

namespace detail {
// Gives the gateway's base a container of its own before the base is made; the fake reads none.
struct UnusedContainer {
    Container container;
};
}  // namespace detail

// A gateway whose every operation answers from a script (see ScriptedCall: replies, errors and
// holds released by the test) and records its arguments; nothing reaches a core. By default
// every operation succeeds, `prepareReconnect` answers no intent and `reconnectTransport` and
// `confirmTransport` answer true. The mark that a failed start needs a stop is set by the test.
// Made through std::make_shared.
class FakeNimbrelGateway final : private detail::UnusedContainer, public NimbrelGateway {
public:
    struct ReconnectPreparedCall {
        VpnMode mode;
        std::optional<QString> intent;
    };
    struct ReconnectTransportCall {
        VpnMode mode;
        std::optional<QString> intent;
        CurrencyCheck isCurrent;
        ReplacementAdmission admitReplacement;
    };

    FakeNimbrelGateway();

    QCoro::Task<void> connect(VpnMode mode) override;
    QCoro::Task<std::optional<QString>> prepareReconnect(VpnMode mode) override;
    QCoro::Task<void> reconnectPrepared(VpnMode mode, std::optional<QString> intent) override;
    QCoro::Task<bool> reconnectTransport(VpnMode mode, std::optional<QString> intent, CurrencyCheck isCurrent,
                                         ReplacementAdmission admitReplacement = {}) override;
    QCoro::Task<bool> confirmTransport() override;
    QCoro::Task<void> disconnect() override;
    QCoro::Task<void> restoreFailedStartStop() override;

    using NimbrelGateway::setFailedStartNeedsStop;

    ScriptedCall<VpnMode, Unit> connectScript;
    ScriptedCall<VpnMode, std::optional<QString>> prepareReconnectScript;
    ScriptedCall<ReconnectPreparedCall, Unit> reconnectPreparedScript;
    ScriptedCall<ReconnectTransportCall, bool> reconnectTransportScript;
    ScriptedCall<Unit, bool> confirmTransportScript;
    ScriptedCall<Unit, Unit> disconnectScript;
    ScriptedCall<Unit, Unit> restoreScript;
};

}  // namespace quil::test
