#pragma once

#include "app/core/lifecycle/app_lifecycle.h"

namespace quil::test {

// A lifecycle the test moves by hand.
class FakeAppLifecycle final : public AppLifecycle {
public:
    explicit FakeAppLifecycle(AppLifecycleState initial = AppLifecycleState::resumed)
        : AppLifecycle(initial) {}

    void set(AppLifecycleState state) { update(state); }
};

}  // namespace quil::test
