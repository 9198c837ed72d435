/*
 * Answers report-notification calls in memory: each operation logs its call, waits on its scripted
 * step, and touches `enabledFor` only once that step has let it through.
 */
#include "tests/support/fake_black_box_push.h"

#include <algorithm>

namespace quil::test {

QCoro::Task<bool> FakeBlackBoxPush::enable(BlackBoxSession grant, BlackBoxPermission permission) {
    m_calls.push_back(Call{.op = Op::enable, .grant = grant, .permission = permission});
    co_await steps.take(Op::enable);
    // A refusal answers false and leaves any earlier grant in `enabledFor`.
    if (allowed) {
        enabledFor = grant;
    }
    co_return allowed;
}

QCoro::Task<void> FakeBlackBoxPush::disable() {
    m_calls.push_back(Call{.op = Op::disable});
    co_await steps.take(Op::disable);
    enabledFor.reset();
}

std::vector<FakeBlackBoxPush::Call> FakeBlackBoxPush::callsOf(Op op) const {
    std::vector<Call> matching;
    std::ranges::copy_if(m_calls, std::back_inserter(matching), [op](const Call& call) { return call.op == op; });
    return matching;
}

}  // namespace quil::test
