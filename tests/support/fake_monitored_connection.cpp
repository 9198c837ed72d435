/*
 * Holds each automatic switch as a suspended coroutine until the test answers it or the fake is
 * destroyed. `switchAutomaticTransport` queues the request with its completer, and `answerSwitch`
 * completes it, which lets the caller go on.
 */
#include "tests/support/fake_monitored_connection.h"

namespace quil::test {

FakeMonitoredConnection::~FakeMonitoredConnection() {
    // A waiting switch would hold its caller's coroutine for ever.
    for (auto& pending : switches) {
        pending.answer.complete(false);
    }
}

QCoro::Task<bool> FakeMonitoredConnection::switchAutomaticTransport(QString transportId,
                                                                    std::optional<QString> intent, QString reason,
                                                                    Admission admission) {
    Completer<bool> answer;
    // The queue gets a copy of the completer whose future is awaited below, so completing the
    // queued one resumes this call.
    switches.push_back({std::move(transportId), std::move(intent), std::move(reason), std::move(admission), answer});
    co_return co_await answer.future();
}

void FakeMonitoredConnection::connect(VpnMode connectedMode) {
    mode = std::move(connectedMode);
    isConnected = true;
    changed();
}

void FakeMonitoredConnection::answerSwitch(bool replaced) {
    // Answered entries stay in the queue as a record and are skipped: with the first of three
    // answered, the second is next.
    for (auto& pending : switches) {
        if (!pending.answer.isCompleted()) {
            pending.answer.complete(replaced);
            return;
        }
    }
    throw StateError(QStringLiteral("no pending switch"));
}

std::size_t FakeMonitoredConnection::pendingSwitches() const {
    return std::ranges::count_if(switches, [](const Switch& pending) { return !pending.answer.isCompleted(); });
}

}  // namespace quil::test
