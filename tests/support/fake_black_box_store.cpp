/*
 * Keeps one saved grant and a queue of grants awaiting revocation, so a test can follow a grant
 * from save through retire to acknowledgement. Each operation logs its call, then awaits its step,
 * and reads or changes `stored` and `queue` only after that, so a step that throws leaves both as
 * they were.
 */
#include "tests/support/fake_black_box_store.h"

#include <algorithm>

namespace quil::test {

QCoro::Task<std::optional<BlackBoxSession>> FakeBlackBoxStore::load() {
    m_calls.push_back(Call{.op = Op::load});
    co_await steps.take(Op::load);
    co_return std::optional<BlackBoxSession>(stored);
}

QCoro::Task<void> FakeBlackBoxStore::save(BlackBoxSession grant) {
    m_calls.push_back(Call{.op = Op::save, .grant = grant});
    co_await steps.take(Op::save);
    stored = grant;
}

QCoro::Task<void> FakeBlackBoxStore::retire(BlackBoxSession grant) {
    m_calls.push_back(Call{.op = Op::retire, .grant = grant});
    co_await steps.take(Op::retire);
    // Retiring a grant that is no longer the stored one keeps the newer: with B stored, retiring A
    // only queues A.
    if (stored == grant) {
        stored.reset();
    }
    // A grant retired twice keeps its first place in the queue.
    if (std::ranges::find(queue, grant) == queue.end()) {
        queue.push_back(grant);
    }
}

QCoro::Task<std::vector<BlackBoxSession>> FakeBlackBoxStore::pendingRevocations() {
    m_calls.push_back(Call{.op = Op::pendingRevocations});
    co_await steps.take(Op::pendingRevocations);
    co_return std::vector<BlackBoxSession>(queue);
}

QCoro::Task<void> FakeBlackBoxStore::acknowledgeRevocation(BlackBoxSession grant) {
    m_calls.push_back(Call{.op = Op::acknowledgeRevocation, .grant = grant});
    co_await steps.take(Op::acknowledgeRevocation);
    std::erase(queue, grant);
}

std::vector<FakeBlackBoxStore::Call> FakeBlackBoxStore::callsOf(Op op) const {
    std::vector<Call> matching;
    std::ranges::copy_if(m_calls, std::back_inserter(matching), [op](const Call& call) { return call.op == op; });
    return matching;
}

}  // namespace quil::test
