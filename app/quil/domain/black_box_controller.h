#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/state/change_notifier.h"
#include "app/quil/domain/black_box.h"
#include "app/quil/domain/black_box_backend.h"
#include "app/quil/domain/black_box_store.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quil {

// Whether a detail read may answer from the cache.
enum class BlackBoxDetailRead { cached, force };

// The support-report console's state: its grant, checked against the installed build; activation
// with the operator's four-digit code; the report list read page by page under a kind filter;
// report details read side by side and cached; report notifications; and the native side's
// requests to show the console. The console screens read it and call its operations; listeners
// hear every visible change.
//
// `busy` is the one gate: initialisation, activation, list reads and the notification switch
// exclude one another, and a call that finds the gate shut does nothing. Detail reads stay
// outside it. No operation fails towards its caller (every failure becomes `error` or a detail
// error), except `setReportKind` with a kind it does not know. List and detail answers that
// arrive for an earlier grant, after the detail state was cleared, or after `dispose` are dropped.
//
// Held by a shared_ptr (the wiring's cell); running work keeps it alive and finishes without
// effect on the listeners once disposed. Used on the app's event loop only. The grant's token
// never reaches a log line or a text form.
class BlackBoxController final : public ChangeNotifier, public std::enable_shared_from_this<BlackBoxController> {
    Q_OBJECT
public:
    // Answers the installed build: the version, "+", and the build number.
    using InstalledBuild = std::function<QCoro::Task<QString>()>;

    static constexpr std::size_t kMostCachedDetails = 24;

    // `store` and `push` are the native side's (NativeBlackBox) in the app; every part is shared
    // with the calls still running.
    BlackBoxController(std::shared_ptr<DetailedBlackBoxBackend> backend, InstalledBuild installedBuild,
                       std::shared_ptr<BlackBoxStore> store, std::shared_ptr<BlackBoxPush> push);
    ~BlackBoxController() override;

    // Reads the installed build and the stored grant, keeps the grant when it was issued for
    // this build (else retires it), and revokes the queued grants at the service until the
    // first failure. Calls made while it runs share it; later calls start anew.
    SharedFuture<void> initialize();
    // Activates this device with the operator's code (spaces ignored, four ASCII digits), then
    // reads the first page. Only while loaded, idle and not yet activated.
    SharedFuture<void> activate(QString code);
    // Reads the list again from its start.
    SharedFuture<void> refresh();
    // Appends the next page, when there is one.
    SharedFuture<void> loadMore();
    // "all", "feedback", "error" or "server"; another text throws ArgumentError at once. A new
    // kind empties the list and reads it again; the current kind does nothing.
    SharedFuture<void> setReportKind(QString kind);
    // Turns report notifications on, asking the operator's permission. After a change of the
    // installed build it initialises again instead.
    SharedFuture<void> enableNotifications();
    // Reads the report's details after the current step of the event loop; a read already
    // running for the report is answered again. A cached report is read again only by `force`.
    // Completes at once when there is nothing to do.
    SharedFuture<void> loadDetail(QString id, BlackBoxDetailRead read = BlackBoxDetailRead::cached);

    // The native side asked to show the console.
    void requestOpen();
    // The request was taken; listeners are not told.
    void consumeOpen();

    bool busy() const { return m_busy; }
    bool loaded() const { return m_loaded; }
    bool notificationsEnabled() const { return m_notificationsEnabled; }
    const std::optional<QString>& error() const { return m_error; }
    const std::vector<BlackBoxReport>& reports() const { return m_reports; }
    const std::optional<QString>& nextCursor() const { return m_nextCursor; }
    const QString& reportKind() const { return m_reportKind; }
    bool openRequested() const { return m_openRequested; }
    // The installed build the last initialisation read.
    const std::optional<QString>& build() const { return m_build; }
    // Raised by every clearing of the detail state.
    std::uint64_t generation() const { return m_generation; }

    // Loaded, holding a grant, and the grant issued for the build read at initialisation.
    bool activated() const;
    bool hasMore() const;
    // The cached details, the last detail failure and whether a read runs, for one report; none,
    // none and false while not activated.
    std::optional<BlackBoxReportDetails> detailFor(const QString& id) const;
    std::optional<QString> detailError(const QString& id) const;
    bool detailLoading(const QString& id) const;

    // The state's flags and counts, never the grant's token: for logs.
    QString toString() const;

protected:
    void disposed() override;

private:
    using Self = std::shared_ptr<BlackBoxController>;
    using Grant = std::shared_ptr<const BlackBoxSession>;

    static QCoro::Task<void> checkAccess(Self self, Completer<void> done);
    static QCoro::Task<void> drainRevocations(Self self);
    static QCoro::Task<bool> enablePush(Self self, BlackBoxSession grant, BlackBoxPermission permission);
    static QCoro::Task<void> runActivation(Self self, QString code);
    static QCoro::Task<void> readReports(Self self, bool append);
    static QCoro::Task<void> switchNotifications(Self self);
    static QCoro::Task<void> loseAccess(Self self);
    static QCoro::Task<void> readDetail(Self self, BlackBoxReport report, Grant grant, std::uint64_t generation,
                                        Completer<void> done);

    // Not disposed, activated, holding this very grant object, and no clearing since.
    bool isCurrent(const Grant& grant, std::uint64_t generation) const;
    void clearDetails();
    void dropGrant();
    void notify();
    std::optional<BlackBoxReportKind> kindFilter() const;
    void cacheDetails(BlackBoxReportDetails details);

    std::shared_ptr<DetailedBlackBoxBackend> m_backend;
    std::shared_ptr<BlackBoxStore> m_store;
    std::shared_ptr<BlackBoxPush> m_push;
    InstalledBuild m_installedBuild;

    // Identity matters: an answer for an earlier grant is dropped even when an equal one is held.
    Grant m_grant;
    std::optional<QString> m_build;
    std::optional<SharedFuture<void>> m_initialization;
    bool m_busy = false;
    bool m_loaded = false;
    bool m_notificationsEnabled = false;
    std::optional<QString> m_error;
    std::vector<BlackBoxReport> m_reports;
    // Oldest first; at most kMostCachedDetails.
    std::vector<std::pair<QString, BlackBoxReportDetails>> m_details;
    std::map<QString, QString> m_detailErrors;
    std::map<QString, SharedFuture<void>> m_detailLoads;
    std::uint64_t m_generation = 0;
    std::optional<QString> m_nextCursor;
    QString m_reportKind = QStringLiteral("all");
    bool m_openRequested = false;
};

}  // namespace quil
