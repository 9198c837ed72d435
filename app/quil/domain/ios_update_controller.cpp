#include "app/quil/domain/ios_update_controller.h"

#include "app/core/logging/logger.h"
#include "app/quil/domain/display_app_version.h"

#include <QPointer>

namespace quil {
namespace {

// Hands the check's answer to its waiters; the check itself never fails.
QCoro::Task<void> settle(QCoro::Task<bool> check, Completer<bool> done) {
    done.complete(co_await std::move(check));
}

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("IosUpdateController"), LoggerGroup::application);
    return instance;
}

}  // namespace

IosUpdateController::IosUpdateController(std::unique_ptr<PublishedMacPolicyBackend> backend, const Clock& clock,
                                         QObject* parent)
    : ChangeNotifier(parent), m_backend(std::move(backend)), m_clock(clock) {}

QCoro::Task<bool> IosUpdateController::check(UpdateCheckKind kind) {
    QPointer<IosUpdateController> self(this);
    if (m_inFlight && !m_inFlight->isReady()) {
        const SharedFuture<bool> running = *m_inFlight;
        const bool result = co_await running;
        if (kind == UpdateCheckKind::automatic) {
            co_return result;
        }
        // The user asked after that check had started: what the service says now counts.
        if (!self || self->isDisposed()) {
            co_return false;
        }
        co_return co_await self->check(kind);
    }
    if (kind == UpdateCheckKind::automatic && m_lastCheck && m_clock.monotonicNow() - *m_lastCheck < kThrottle) {
        co_return true;
    }
    // In flight before it starts: a listener told of the start that asks for a check joins it.
    Completer<bool> done;
    m_inFlight = done.future();
    settle(run(kind), done);
    co_return co_await done.future();
}

QCoro::Task<bool> IosUpdateController::run(UpdateCheckKind kind) {
    if (isDisposed()) {
        co_return false;
    }
    QPointer<IosUpdateController> self(this);
    const std::uint64_t generation = m_generation;
    // Valid while `self` is: the backend's calls hold what they need across their waits.
    PublishedMacPolicyBackend* backend = m_backend.get();
    const auto overtaken = [&self, generation]() { return !self || self->m_generation != generation; };
    notifyListeners();

    ErrorPtr failure;
    try {
        if (overtaken()) {
            co_return false;
        }
        const InstalledApp installed = co_await backend->installed();
        if (overtaken()) {
            co_return false;
        }
        m_installedVersion = displayAppVersion(installed.version);
        m_installedBuild = installed.code;

        const std::optional<IosPublishedRelease> latest = co_await backend->latest();
        if (overtaken()) {
            co_return false;
        }
        m_release = latest && newerVersion(latest->version(), m_installedVersion) ? latest : std::nullopt;
        m_lastCheck = m_clock.monotonicNow();
        notifyListeners();
        co_return true;
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (overtaken()) {
        co_return false;
    }
    logger().warning(QStringLiteral("%1 update check failed: %2")
                         .arg(kind == UpdateCheckKind::manual ? QStringLiteral("manual") : QStringLiteral("automatic"),
                              failure->toString()));
    notifyListeners();
    co_return false;
}

void IosUpdateController::disposed() {
    ++m_generation;
    m_backend->dispose();
}

}  // namespace quil
