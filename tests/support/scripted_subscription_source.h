#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/time/clock.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/data/subscription_source.h"
#include "app/quil/domain/subscription_exception.h"

#include <QTimeZone>

#include <optional>

namespace quil::test {

// The service subscription as a test scripts it: each fetch answers `snapshot`, stamped with
// `clock`'s present, or fails with `failure`; while `hold` is set a fetch waits until `release`.
class ScriptedSubscriptionSource final : public SubscriptionSource {
public:

    QCoro::Task<SubscriptionSnapshot> fetch(QString, CancellationToken) override {
        ++fetches;
        if (hold) {
            const auto gate = m_gate.future();
            co_await gate;
        }
        if (failure) {
            throw SubscriptionException(*failure);
        }
        SubscriptionSnapshot fetched = snapshot;
        fetched.updatedAt = QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count(),
            QTimeZone::utc());
        co_return fetched;
    }

    // Lets every held fetch go on.
    void release() {
        hold = false;
        m_gate.complete();
        m_gate = Completer<void>();
    }

    SubscriptionSnapshot snapshot;
    const Clock* clock = nullptr;
    std::optional<QString> failure;
    bool hold = false;
    int fetches = 0;

private:
    Completer<void> m_gate;
};

}  // namespace quil::test
