#pragma once

#include "app/nimbrelcore/core_link.h"
#include "tests/support/fake_core_client.h"

#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace quil::test {

// A core interface with scripted set-up, worker preparation and helper shutdown over two fake
// clients (the in-process core's and the worker's). By default every step succeeds the way the
// real interface does: set-up points both slots at `foreground`, a prepare points `bgClient` at
// `worker`, a confirmed stop points it back. `startCore` sends Start to `bgClient` as the real
// one does. Every call is counted.
class FakeCoreLink final : public CoreLink {
public:
    explicit FakeCoreLink(Scheduler* scheduler = nullptr);

    QCoro::Task<QString> setup(Directories directories, bool debug) override;
    std::shared_ptr<CoreClient> fgClient() const override { return m_fg; }
    std::shared_ptr<CoreClient> bgClient() const override { return m_bg; }
    QCoro::Task<std::optional<QString>> requestOperationIntent() override;
    QCoro::Task<void> beginOperation() override;
    QCoro::Task<void> closeOperation() override;
    QCoro::Task<CoreStatus> setupBackground(QString profilePath) override;
    QCoro::Task<ncore::CoreInfoResponse> startCore(ncore::StartRequest request) override;
    QCoro::Task<bool> stop() override;
    bool hasWorkerChannel() const override { return m_workerChannel; }
    Stream<CoreStatus> nativeStatus() const override { return m_native.stream(); }

    // Scripts: the next outcomes, oldest first; an empty queue succeeds.
    using SetupOutcome = std::variant<QString, ErrorPtr>;
    std::deque<SetupOutcome> setupOutcomes;
    // Set-ups wait for this while it is pending.
    std::optional<Completer<void>> setupGate;
    using PrepareOutcome = std::variant<CoreStatus, ErrorPtr>;
    std::deque<PrepareOutcome> prepareOutcomes;
    // The operation intents to answer, oldest first; an empty queue answers none. A completer
    // holds the call until it completes (an error fails the call), then answers none.
    using IntentOutcome = std::variant<std::optional<QString>, ErrorPtr, Completer<void>>;
    std::deque<IntentOutcome> intentOutcomes;
    using StopOutcome = std::variant<bool, ErrorPtr>;
    std::deque<StopOutcome> stopOutcomes;
    // A stop waits for this while it is pending.
    std::optional<Completer<void>> stopGate;

    void emitNative(const CoreStatus& status) { m_native.add(status); }
    // Points `bgClient` back at the in-process core, as a confirmed recovery stop does.
    void dropWorker();

    std::shared_ptr<FakeCoreClient> foreground;
    std::shared_ptr<FakeCoreClient> worker;
    int setupCalls = 0;
    int prepareCalls = 0;
    int stopCalls = 0;
    int beginCalls = 0;
    int closeCalls = 0;
    int intentCalls = 0;
    std::vector<QString> preparedPaths;

private:
    std::shared_ptr<CoreClient> m_fg;
    std::shared_ptr<CoreClient> m_bg;
    bool m_workerChannel = false;
    StreamController<CoreStatus> m_native;
};

}  // namespace quil::test
