#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/container/async_value.h"
#include "app/core/container/notifier_provider.h"
#include "app/core/time/clock.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace quil {

// Whether the desktop launches the app at login: asked once at start and again every 900 s (the
// user may change it in the desktop's settings meanwhile), logged and kept as the cell's value.
// Only read; nothing in the app shows or changes it.
class AutoStartNotifier final : public Notifier<AsyncValue<bool>>,
                                public std::enable_shared_from_this<AutoStartNotifier> {
public:
    static constexpr Duration kRefreshInterval = std::chrono::seconds(900);

    ~AutoStartNotifier() override;

    AsyncValue<bool> build(CellRef ref) override;
    // The first answer; fails when the first query failed. Start-up's "auto start service" waits
    // for it.
    SharedFuture<bool> ready();
    // Asks again and makes the answer the value. A failure leaves the value as it was.
    QCoro::Task<bool> updateStatus();

private:
    QCoro::Task<void> initialize(CellRef ref);
    void startTimer(CellRef ref);
    void publish(AsyncValue<bool> next);

    Completer<bool> m_ready;
    Timer m_timer;
    AsyncValue<bool> m_current = AsyncValue<bool>::loading();
    bool m_started = false;
    bool m_building = false;
};

inline const NotifierProvider<AutoStartNotifier> autoStartNotifierProvider{"autoStartNotifierProvider"};

}  // namespace quil
