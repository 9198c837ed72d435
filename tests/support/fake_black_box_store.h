#pragma once

#include "app/quil/domain/black_box_store.h"
#include "tests/support/fake_steps.h"

#include <optional>
#include <vector>

namespace quil::test {

// The native side's console store, kept in memory as the host keeps it on disk: "load" answers
// the grant last saved and not retired since, "retire" forgets that grant and queues it for
// revocation (each grant once, oldest first), "acknowledgeRevocation" takes it off the queue.
// `steps` scripts failures and held replies per operation; every call is logged as it starts.
// Made through std::make_shared and shared with the controller under test.
class FakeBlackBoxStore final : public BlackBoxStore {
public:
    enum class Op { load, save, retire, pendingRevocations, acknowledgeRevocation };

    struct Call {
        Op op;
        std::optional<BlackBoxSession> grant;
    };

    QCoro::Task<std::optional<BlackBoxSession>> load() override;
    QCoro::Task<void> save(BlackBoxSession grant) override;
    QCoro::Task<void> retire(BlackBoxSession grant) override;
    QCoro::Task<std::vector<BlackBoxSession>> pendingRevocations() override;
    QCoro::Task<void> acknowledgeRevocation(BlackBoxSession grant) override;

    const std::vector<Call>& calls() const { return m_calls; }
    std::vector<Call> callsOf(Op op) const;
    std::size_t count(Op op) const { return callsOf(op).size(); }

    std::optional<BlackBoxSession> stored;
    std::vector<BlackBoxSession> queue;
    FakeSteps<Op> steps;

private:
    std::vector<Call> m_calls;
};

}  // namespace quil::test
