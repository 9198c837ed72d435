#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/async/stream.h"
#include "app/core/state/change_notifier.h"
#include "app/core/time/clock.h"
#include "app/quil/domain/public_ip.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quil {

// The two public addresses the tray shows: the one seen through the tunnel (while it is
// connected) and the one on the direct route. Readings are kept for one route: a route change or
// a network change throws them away, and fresh lookups run at most once per 30 s for a route.
// Results of an earlier route are dropped by a generation count. No operation fails: a failed
// lookup reads `unavailable`. Runs on the app's event loop; the clock must outlive it.
class PublicIpController final : public ChangeNotifier {
public:
    static constexpr Duration kRefreshPause = std::chrono::seconds(30);
    static constexpr Duration kCopyableFor = std::chrono::seconds(30);

    explicit PublicIpController(std::shared_ptr<PublicIpSource> source, Clock& clock = SystemClock::instance(),
                                QObject* parent = nullptr);
    ~PublicIpController() override;

    const PublicIpValue& vpnValue() const { return m_vpnValue; }
    const PublicIpValue& directValue() const { return m_directValue; }

    // Reads both addresses (the tunnel's only while the route is active). Nothing runs while
    // disposed, while the route is connecting or disconnecting, or within 30 s of the last
    // refresh of this route; calls during a refresh share it. Never fails.
    SharedFuture<void> refresh();
    // The tunnel's state: `active` connected, `busy` connecting or disconnecting, `key` which
    // route. Any change throws the readings away.
    void routeChanged(bool active, const QString& key, bool busy);
    // Throws the readings away and stops the lookups in progress.
    void invalidate();
    // The chosen reading's address while it is fresh enough to copy.
    std::optional<QString> copyable(bool vpn) const;

protected:
    void disposed() override;

private:
    QCoro::Task<void> run(std::uint64_t generation, Completer<void> done);
    QCoro::Task<void> read(bool vpn, std::uint64_t generation);
    PublicIpValue routeIdle() const;

    std::shared_ptr<PublicIpSource> m_source;
    Clock& m_clock;
    Subscription m_network;
    PublicIpValue m_vpnValue{PublicIpStatus::inactive};
    PublicIpValue m_directValue{PublicIpStatus::idle};
    // When each `available` reading arrived; the copyable window must not follow wall-clock jumps.
    std::optional<MonoTime> m_vpnReadAt;
    std::optional<MonoTime> m_directReadAt;
    bool m_routeActive = false;
    bool m_routeBusy = false;
    std::optional<QString> m_routeKey;
    std::uint64_t m_generation = 0;
    std::optional<MonoTime> m_lastRefresh;
    std::optional<SharedFuture<void>> m_inFlight;
};

}  // namespace quil
