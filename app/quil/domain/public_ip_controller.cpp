/*
 * Looks up the public address through the VPN and directly, and publishes each result as soon as
 * it arrives. refresh() decides whether a lookup may start and marks the readings as loading,
 * run() starts the reads and closes the round, and read() stores one result. invalidate() raises
 * m_generation; the coroutines compare it with the number they were given before they write
 * anything, so an overtaken lookup ends without touching newer state.
 */
#include "app/quil/domain/public_ip_controller.h"

#include "app/core/async/spawn.h"

#include <QPointer>

namespace quil {

PublicIpController::PublicIpController(std::shared_ptr<PublicIpSource> source, Clock& clock, QObject* parent)
    : ChangeNotifier(parent), m_source(std::move(source)), m_clock(clock) {
    m_network = m_source->networkChanges().listen(
        [this](const Unit&) {
            // Must come first: it clears m_lastRefresh and m_inFlight, which would otherwise make
            // refresh() return early or hand out the old round.
            invalidate();
            spawn(refresh().task());
        },
        [this](const ErrorPtr&) { invalidate(); });
}

PublicIpController::~PublicIpController() {
    dispose();
}

PublicIpValue PublicIpController::routeIdle() const {
    return PublicIpValue(m_routeActive ? PublicIpStatus::idle : PublicIpStatus::inactive);
}

SharedFuture<void> PublicIpController::refresh() {
    if (isDisposed() || m_routeBusy) {
        return SharedFuture<void>::completed();
    }
    if (m_inFlight) {
        return *m_inFlight;
    }
    // Counted from the end of the last completed round: with one finished at 100 s, a call at 129
    // s does nothing and a call at 130 s starts a new one.
    if (m_lastRefresh && m_clock.monotonicNow() - *m_lastRefresh < kRefreshPause) {
        return SharedFuture<void>::completed();
    }
    const std::uint64_t generation = m_generation;
    Completer<void> done;
    // Set before the listeners run, so a listener that calls refresh() gets this round instead of
    // starting a second.
    m_inFlight = done.future();
    m_vpnValue = PublicIpValue(m_routeActive ? PublicIpStatus::loading : PublicIpStatus::inactive);
    m_vpnReadAt.reset();
    m_directValue = PublicIpValue(PublicIpStatus::loading);
    m_directReadAt.reset();
    QPointer<PublicIpController> self(this);
    notifyListeners();
    if (!self || m_generation != generation) {
        // A listener disposed of the controller or threw the route away before the reads began.
        done.complete();
        return done.future();
    }
    spawn(run(generation, done));
    return done.future();
}

QCoro::Task<void> PublicIpController::run(std::uint64_t generation, Completer<void> done) {
    QPointer<PublicIpController> self(this);
    // Started before either is awaited, so the two lookups run side by side.
    std::optional<SharedFuture<void>> vpn;
    if (m_routeActive) {
        vpn = SharedFuture<void>::fromTask(read(true, generation));
    }
    const auto direct = SharedFuture<void>::fromTask(read(false, generation));
    if (vpn) {
        co_await *vpn;
    }
    co_await direct;
    // An overtaken round leaves both fields alone, since they may already belong to a newer one.
    // Its own future still completes below for the callers who hold it.
    if (self && !isDisposed() && m_generation == generation) {
        // A failed refresh holds the next one back as well.
        m_lastRefresh = m_clock.monotonicNow();
        m_inFlight.reset();
    }
    done.complete();
}

QCoro::Task<void> PublicIpController::read(bool vpn, std::uint64_t generation) {
    QPointer<PublicIpController> self(this);
    // This copy keeps the source alive across the await even if the controller is destroyed
    // meanwhile.
    const std::shared_ptr<PublicIpSource> source = m_source;
    std::optional<QString> address;
    try {
        if (vpn) {
            address = co_await source->throughVpn();
        } else {
            address = co_await source->directly();
        }
    } catch (...) {
        // Every failure reads as unavailable.
    }
    if (!self || isDisposed() || m_generation != generation) {
        co_return;
    }
    PublicIpValue value(PublicIpStatus::unavailable);
    std::optional<MonoTime> readAt;
    if (address) {
        value = PublicIpValue::available(*address, m_clock.now());
        readAt = m_clock.monotonicNow();
    }
    (vpn ? m_vpnValue : m_directValue) = std::move(value);
    (vpn ? m_vpnReadAt : m_directReadAt) = readAt;
    notifyListeners();
}

void PublicIpController::routeChanged(bool active, const QString& key, bool busy) {
    // m_routeKey starts without a value, so the first call counts as a change even with an empty
    // key.
    if (m_routeKey == key && m_routeActive == active && m_routeBusy == busy) {
        return;
    }
    m_routeActive = active;
    m_routeKey = key;
    m_routeBusy = busy;
    invalidate();
}

void PublicIpController::invalidate() {
    if (isDisposed()) {
        return;
    }
    // Raised before cancel(), so a read that resumes because of the cancellation already finds
    // itself out of date.
    ++m_generation;
    m_lastRefresh.reset();
    m_inFlight.reset();
    m_source->cancel();
    m_vpnValue = routeIdle();
    m_vpnReadAt.reset();
    m_directValue = PublicIpValue(PublicIpStatus::idle);
    m_directReadAt.reset();
    notifyListeners();
}

std::optional<QString> PublicIpController::copyable(bool vpn) const {
    const PublicIpValue& value = vpn ? m_vpnValue : m_directValue;
    const std::optional<MonoTime>& readAt = vpn ? m_vpnReadAt : m_directReadAt;
    // The window excludes its end: a reading 29 s old can be copied, one exactly 30 s old can't.
    if (value.status() != PublicIpStatus::available || !readAt ||
        m_clock.monotonicNow() - *readAt >= kCopyableFor) {
        return std::nullopt;
    }
    return value.address();
}

void PublicIpController::disposed() {
    ++m_generation;
    m_network.cancel();
    m_source->cancel();
}

}  // namespace quil
