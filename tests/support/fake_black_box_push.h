#pragma once

#include "app/quil/domain/black_box_store.h"
#include "tests/support/fake_steps.h"

#include <optional>
#include <vector>

namespace quil::test {

// The native side's report notifications in memory: "enable" turns them on for its grant when
// `allowed` (the operator's permission, as the desktop answers it) and answers whether they are
// on; "disable" turns them off. `steps` scripts failures and held replies per operation; every
// call is logged as it starts. Made through std::make_shared and shared with the controller.
class FakeBlackBoxPush final : public BlackBoxPush {
public:
    enum class Op { enable, disable };

    struct Call {
        Op op;
        std::optional<BlackBoxSession> grant;
        std::optional<BlackBoxPermission> permission;
    };

    QCoro::Task<bool> enable(BlackBoxSession grant, BlackBoxPermission permission) override;
    QCoro::Task<void> disable() override;

    const std::vector<Call>& calls() const { return m_calls; }
    std::vector<Call> callsOf(Op op) const;
    std::size_t count(Op op) const { return callsOf(op).size(); }

    bool allowed = true;
    // On, and for which grant.
    std::optional<BlackBoxSession> enabledFor;
    FakeSteps<Op> steps;

private:
    std::vector<Call> m_calls;
};

}  // namespace quil::test
