#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/state/change_notifier.h"
#include "app/core/time/clock.h"
#include "app/quil/data/published_mac_policy_backend.h"
#include "app/quil/domain/ios_published_release.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace quil {

// Who asked for an update check: the app on its own (at start, with the updater's checks), which
// is throttled, or the user, which always runs.
enum class UpdateCheckKind { automatic, manual };

// The update checker: settles whether the service publishes a release newer than the installed
// version (with its version, notes and minimum supported build) and knows the installed build.
// Owned by the native updater bridge, which disposes of it with itself. One check runs at a time;
// listeners hear when a check starts and when it ends. Used on the app's event loop only.
class IosUpdateController final : public ChangeNotifier {
    Q_OBJECT
public:
    // Automatic checks within this time after a successful one are answered without a request.
    static constexpr Duration kThrottle = std::chrono::hours(6);

    // The throttle runs on `clock`'s monotonic time, so a wall clock set back cannot silence the
    // automatic checks; the clock must outlive the checker.
    IosUpdateController(std::unique_ptr<PublishedMacPolicyBackend> backend, const Clock& clock,
                        QObject* parent = nullptr);

    // True when the check succeeded, or when an automatic one was throttled; false otherwise. A
    // check in flight is joined: an automatic call answers its result, a manual one waits for it
    // and then runs its own (false when the checker was disposed meanwhile). Never fails.
    QCoro::Task<bool> check(UpdateCheckKind kind = UpdateCheckKind::automatic);

    // The published release, kept only while it is newer than the installed version; a failed
    // check leaves it as it was.
    const std::optional<IosPublishedRelease>& release() const { return m_release; }
    // Display form of the installed version, and the installed build; "" and 0 until read.
    const QString& installedVersion() const { return m_installedVersion; }
    std::int64_t installedBuild() const { return m_installedBuild; }

protected:
    void disposed() override;

private:
    QCoro::Task<bool> run(UpdateCheckKind kind);

    std::unique_ptr<PublishedMacPolicyBackend> m_backend;
    const Clock& m_clock;
    std::optional<IosPublishedRelease> m_release;
    QString m_installedVersion;
    std::int64_t m_installedBuild = 0;
    // Raised by dispose; a check that sees another value than it started with drops its results.
    std::uint64_t m_generation = 0;
    std::optional<MonoTime> m_lastCheck;
    std::optional<SharedFuture<bool>> m_inFlight;
};

}  // namespace quil
