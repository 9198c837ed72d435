#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/container/async_value.h"
#include "app/core/container/future_provider.h"
#include "app/core/container/notifier_provider.h"
#include "app/features/connection/model/connection_status.h"
#include "app/features/profile/model/profile_entity.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace quil {

// Holds the connection status for every observer, fed by the repository's status stream. Each
// bump of the core's restart counter rebuilds it and it subscribes again (the stream replays the
// latest status). While connected it follows the active profile: another profile reconnects,
// none disconnects. Lives for the whole run.
class ConnectionNotifier : public Notifier<AsyncValue<ConnectionStatus>>,
                           public std::enable_shared_from_this<ConnectionNotifier> {
public:
    AsyncValue<ConnectionStatus> build(CellRef ref) override;

    // Acts only while connected: with a profile it restarts the core with it, without one it
    // disconnects. A failure becomes the state and is shown in a dialog.
    QCoro::Task<void> reconnect(std::optional<ProfileEntity> profile);
    // The first status this notifier ever received.
    SharedFuture<ConnectionStatus> firstStatus() const { return m_first.future(); }

private:
    QCoro::Task<void> awaitInputs(CellRef ref, std::uint64_t build);
    void followActiveProfile(const CellRef& ref);
    void subscribe(const CellRef& ref);
    void onStatus(const ConnectionStatus& status);
    void onActiveProfile(const std::optional<ProfileEntity>& profile);
    QCoro::Task<void> disconnectNow();
    void fail(const ConnectionFailure& failure);
    // Shows the failure's dialog; completes when it closes.
    QCoro::Task<void> showFailure(ConnectionFailure failure);
    void publish(AsyncValue<ConnectionStatus> next);

    // The state as this notifier last made it; a rebuild keeps it until the new subscription
    // replays the current status, so observers never see a false drop.
    AsyncValue<ConnectionStatus> m_current = AsyncValue<ConnectionStatus>::loading();
    std::optional<ConnectionStatus> m_lastStatus;
    // Known once the active profile cell had a value; none is a known "no profile".
    std::optional<std::optional<ProfileEntity>> m_activeProfile;
    Completer<ConnectionStatus> m_first;
    std::uint64_t m_build = 0;
    bool m_building = false;
};

inline const NotifierProvider<ConnectionNotifier> connectionNotifierProvider{"connectionNotifierProvider"};

// The cell's status now, or the first one it gets while still loading; the cell's error is
// thrown. Waits for as long as the cell loads.
QCoro::Task<ConnectionStatus> nextConnectionStatus(Container& container);

// True while the connection status is connected; false for any other status and for an error.
QCoro::Task<bool> serviceRunning(CellRef ref);
inline const FutureProvider<bool> serviceRunningProvider{"serviceRunningProvider", &serviceRunning};

}  // namespace quil
