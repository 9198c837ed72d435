#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/events/app_log_journal.h"
#include "app/core/events/event_uploader.h"
#include "app/core/lifecycle/app_lifecycle.h"
#include "app/core/time/clock.h"

#include <functional>
#include <memory>
#include <optional>

namespace quil {

// Receives AppLog's records, admits them under fixed rate limits, appends them to the journal and
// uploads unsent records in batches while the app is in the foreground, backing off after
// failures. Lives on the event loop; held by a shared pointer so running jobs keep it alive.
class AppLogService : public std::enable_shared_from_this<AppLogService> {
public:
    using VersionLookup = std::function<QCoro::Task<QString>()>;

    struct Dependencies {
        Clock& clock;
        Scheduler& scheduler;
        AppLifecycle& lifecycle;
        VersionLookup versionLookup;
        // The support client's event upload; without one, records stay pending in the journal.
        std::unique_ptr<EventUploader> uploader;
    };

    static constexpr int kMaxInFlight = 30;
    static constexpr int kMaxPerWindow = 120;
    static constexpr Duration kWindow = std::chrono::seconds(60);
    static constexpr Duration kPeriod = std::chrono::seconds(120);
    static constexpr Duration kAfterEvent = std::chrono::seconds(10);
    static constexpr Duration kAfterSuccess = std::chrono::seconds(30);
    static constexpr Duration kVersionLimit = std::chrono::seconds(5);

    static std::shared_ptr<AppLogService> create(std::shared_ptr<AppLogJournal> journal, Dependencies deps);

    void start();
    void record(const AppLogJournal::Record& record);
    QCoro::Task<void> flush();
    void didChangeAppLifecycleState(AppLifecycleState state);
    void dispose();

    int consecutiveFailures() const { return m_failures; }

private:
    AppLogService(std::shared_ptr<AppLogJournal> journal, Dependencies deps);

    QCoro::Task<void> admit(AppLogJournal::Record record);
    QCoro::Task<void> runFlush();
    SharedFuture<QString> version();

    std::shared_ptr<AppLogJournal> m_journal;
    Dependencies m_deps;
    std::optional<SharedFuture<QString>> m_version;
    Timer m_periodic;
    Timer m_oneShot;
    std::optional<SharedFuture<void>> m_flushing;
    Subscription m_lifecycle;
    bool m_foreground = true;
    bool m_disposed = false;
    int m_inFlight = 0;
    int m_failures = 0;
    MonoTime m_nextUpload{};
    MonoTime m_windowStart;
    int m_windowCount = 0;
};

}  // namespace quil
