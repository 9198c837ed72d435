#pragma once

#include "app/core/async/stream.h"
#include "app/core/lifecycle/app_lifecycle.h"
#include "app/core/time/clock.h"
#include "app/quil/domain/diagnostics.h"
#include "app/quil/domain/home_error_center.h"
#include "app/quil/domain/vpn_mode.h"
#include "app/quil/ui/site_diagnostics_page.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QTextDocument;
class QWidget;

namespace quil {

class BlackBoxController;
class ConnectionEdgeGlow;
class DesktopAppUpdates;
class DiagnosticsBackend;
class HapticFeedback;
class KeyValueStore;
class Motion;
class PersonalAccess;
class QuilController;
class RollingSessionTimer;
class RootNavigator;
class SubscriptionPulse;
class TransportQualityController;
class ViewEnvironment;
template <typename T>
class SharedFuture;

// What the root hands the home. `controller` is required; `controller` and `quality` stay the
// same objects for the whole run, the others may be handed anew (`QuilHomeState::setInputs`).
struct QuilHomeInputs {
    using CheckDesktopUpdate = std::function<QCoro::Task<bool>(bool manual)>;

    std::shared_ptr<QuilController> controller;
    std::shared_ptr<TransportQualityController> quality;
    std::shared_ptr<DesktopAppUpdates> desktopUpdates;
    // The updater's check; given whenever `desktopUpdates` is.
    CheckDesktopUpdate checkDesktopUpdate;
    // The installed version, none until the app's information has loaded.
    std::optional<QString> appVersion;
    std::shared_ptr<DiagnosticsBackend> diagnostics;
    std::shared_ptr<BlackBoxController> blackBox;
    std::shared_ptr<PersonalAccess> access;
};

class QuilHomeState;

// The home's update slot caption for the updater's state: none leaves the slot empty (no
// updater, nothing to do, or a check that knows no version yet).
std::optional<QString> homeUpdateStatus(const DesktopAppUpdates* updates);

// What the home works with besides its inputs: the run's view environment (lifecycle, the
// platform's animation setting, the motion driver), the clock its timers run on, and the seams
// to the platform and to the pages it opens.
struct QuilHomeServices {
    std::shared_ptr<ViewEnvironment> environment;
    const Clock* clock = nullptr;
    Scheduler* scheduler = nullptr;
    // The app's lifecycle, handed to the pages that follow it.
    std::shared_ptr<AppLifecycle> lifecycle;
    // A new default support client, for a home that was handed none.
    std::function<std::shared_ptr<DiagnosticsBackend>()> createBackend;
    // The platform's preference store, where an old key is removed at start.
    std::function<SharedFuture<std::shared_ptr<KeyValueStore>>()> preferences;
    // Asks the native mode picker to close; its failures are ignored.
    std::function<QCoro::Task<void>()> dismissModes;
    // The app's own update page over `updates`, for the route "/update".
    std::function<QWidget*(std::shared_ptr<DesktopAppUpdates> updates)> updatePage;
    // The site check page with what the home gives it, for the route "/site-diagnostic".
    std::function<QWidget*(SiteDiagnosticsPage::Inputs inputs)> siteDiagnosticPage;
    // The support-report console over `controller`, for the route "/settings/black-box".
    std::function<QWidget*(std::shared_ptr<BlackBoxController> controller)> blackBoxPage;
    // The settings page over the controller and the access model, for the route "/settings";
    // `onBlackBox` opens the console and is empty without a console controller.
    std::function<QWidget*(std::shared_ptr<QuilController> controller, std::shared_ptr<PersonalAccess> access,
                           std::function<void()> onBlackBox)>
        settingsPage;
    // Where the error centre hands each new entry; the event log when none.
    HomeErrorCenter::Report reportError;
    // The platform's haptic engine for the power button and the Smart switch; none plays nothing.
    std::shared_ptr<HapticFeedback> haptics;
};

// The handles through which the home reaches what its layout draws: the buttons whose places it
// needs and the instruments it stops or snaps. The layout fills them in; any may be missing.
struct HomeElements {
    QPointer<QWidget> powerButton;
    // Its rectangle is where a successful refresh's wave starts.
    QPointer<QWidget> refreshButton;
    QPointer<SubscriptionPulse> pulse;
    QPointer<ConnectionEdgeGlow> edgeGlow;
    QPointer<RollingSessionTimer> sessionTimer;
};

// Which of the home's flags an opener holds while its page or dialog is up.
enum class HomeOverlay { page, updatePage, errorDialog };

// The two sub-pages the home shows in its own frame.
enum class HomeDetail { speed, report };

// The home screen's state for the rest of the run: what is on screen over the home, the two
// periodic timers, the reaction to the application lifecycle, the one rule that decides when the
// home's instruments may move, the mirroring of the controller's and the updater's failures into
// the home's own error centre, the update check and offer, and the openers of the pages and the
// dialog above the home. The home's layout reads it and rebuilds on `rebuild`, `tickChanged` and
// `detailRevisionChanged`.
//
// Work started without waiting (checks, refreshes, uploads, pages) may end after the home has
// gone: every continuation touches the state only while it is still attached. Lives on the event
// loop; `home` is the widget that owns it, its place in the navigator.
class QuilHomeState final : public QObject {
    Q_OBJECT
public:
    static constexpr Duration kTickInterval = std::chrono::seconds(1);
    static constexpr Duration kRefreshInterval = std::chrono::seconds(300);
    static constexpr Duration kOrbitPeriod = std::chrono::seconds(60);
    // The orbit's frames: its dots move at most 8 px a second and brighten by at most 0.14 of
    // their opacity, so a frame every 40 ms moves none by more than a third of a pixel.
    static constexpr Duration kOrbitFrameInterval{40};
    static constexpr auto kLegacyUpdateNotices = "quil.update_notice_history.v1";
    static constexpr auto kConnectionSource = "connection";
    static constexpr auto kDesktopUpdateSource = "desktop-update";
    static inline const QString kConnectionTitle = QStringLiteral("Не удалось выполнить действие");
    static inline const QString kDesktopUpdateTitle = QStringLiteral("Обновление приложения");
    static inline const QString kUpdateCheckFailed =
        QStringLiteral("Режимы обновлены, но проверить новую версию приложения не удалось.");
    static constexpr auto kUpdateRoute = "/update";

    // Runs the creation steps at once; the update check waits for the home's first paint.
    QuilHomeState(QWidget* home, QuilHomeInputs inputs, QuilHomeServices services);
    ~QuilHomeState() override;

    // The root's new inputs: a new console controller (another object) and new updates (a
    // different value) move their listeners; `controller` and `quality` are kept as they were.
    void setInputs(QuilHomeInputs inputs);
    const QuilHomeInputs& inputs() const { return m_inputs; }
    ViewEnvironment& environment() const { return *m_services.environment; }
    const std::shared_ptr<ViewEnvironment>& environmentHandle() const { return m_services.environment; }
    // The clock the home's timers and the session timer's elapsed time read.
    const Clock& clock() const { return *m_services.clock; }
    HomeElements& elements() { return m_elements; }

    // Whether the home is still on screen: from creation until `dispose`.
    bool attached() const { return m_attached; }
    // Ends everything the state started, in order; the owner calls it when the home goes.
    void dispose();

    // Flags.
    bool pageOpen() const { return m_pageOpen; }
    bool updatePageOpen() const { return m_updatePageOpen; }
    bool errorDialogOpen() const { return m_errorDialogOpen; }
    bool refreshing() const { return m_refreshing; }
    bool resumed() const { return m_resumed; }
    bool visible() const { return m_visible; }
    // Resumed, with no page, update page or error dialog over the home; the instruments'
    // `animate` input and the 1 s tick follow it.
    bool idleForeground() const;
    // Idle foreground, animations not disabled by the platform, and the tunnel connected or
    // connecting.
    bool motionAllowed() const;

    // Raised whenever motion stops and at the start of each refresh.
    std::uint64_t motionGeneration() const { return m_motionGeneration; }
    // Rebuilds the session timer: raised every second while it runs and at every reconciliation.
    int tick() const { return m_tick; }
    // Rebuilds an open connection-check or report page.
    int detailRevision() const { return m_detailRevision; }
    void bumpDetailRevision();

    // The particle orbit's animation (60 s, repeating while motion is allowed), made at first use,
    // and the phase the orbit is drawn at: 10π per turn.
    Motion& orbit();
    double orbitPhase();

    HomeErrorCenter& errorCenter() const { return *m_errorCenter; }
    const std::shared_ptr<HomeErrorCenter>& errorCenterHandle() const { return m_errorCenter; }
    // The support client: `diagnostics` when given, else a default one made at first use.
    DiagnosticsBackend& backend();
    const QSet<QString>& offeredUpdateVersions() const { return m_offeredUpdateVersions; }

    // The update slot's caption; none leaves the slot empty.
    std::optional<QString> updateStatus() const;
    // The installed version as shown in the footer; empty hides it.
    QString displayVersion() const;

    void syncMotion();
    void syncHomeErrors();
    // Answers the updater's check (true without one).
    QCoro::Task<bool> checkAppUpdate(bool manual = false);
    void maybeOfferUpdate();
    // Opens the app's own update page unless it or the error dialog is already up.
    QCoro::Task<void> showNativeUpdatePage();
    // Opens the error dialog unless something is already open over the home.
    QCoro::Task<void> showErrors();
    // Holds `overlay`'s flag while `show` runs (pushing a page and waiting until it closes, or
    // showing a dialog): the home's motion, tick, update offer and refresh wave pause and resume
    // around it. The flag is cleared also when `show` fails, whose failure is then passed on.
    QCoro::Task<void> open(HomeOverlay overlay, std::function<QCoro::Task<void>()> show);
    // The refresh button's action: cancels a running mode refresh, or runs the controller's full
    // refresh with a manual update check as its last step, then measures the transports afresh
    // and plays the wave from the refresh button, unless the home's motion stopped meanwhile.
    QCoro::Task<void> refreshSubscription();
    // Asks the native mode picker to close; a failure is ignored.
    void dismissNativeModes();
    // A back request reached the home without popping anything.
    void backAtHome();

    // The navigator the home's pages go on: the one holding the home.
    RootNavigator* navigator() const;

    // ---- The connection check, the problem report, the site check and the console ----
    //
    // Their state lives here, so the last reading and a typed report outlive their pages until
    // the app quits; the page bodies (home_speed_page.h, home_report_page.h) only show it and
    // rebuild on `detailRevisionChanged` and on the controller.

    static constexpr auto kSiteDiagnosticRoute = "/site-diagnostic";
    static constexpr auto kBlackBoxRoute = "/settings/black-box";
    static constexpr int kReportMinLength = 3;
    static constexpr int kReportMaxLength = 300;
    static inline const QString kMeasureFailed = QStringLiteral("Не удалось выполнить замер. Попробуйте ещё раз.");
    static inline const QString kReportTooShort = QStringLiteral("Напишите пару слов о проблеме.");
    static inline const QString kReportFailed = QStringLiteral("Не удалось отправить. Текст сохранён.");
    static inline const QString kNoMode = QStringLiteral("Не выбран");

    // "—" for no value, else the value with exactly `decimals` digits after a decimal comma.
    static QString number(std::optional<double> value, int decimals = 1);
    // The report's mode code: "unknown" without a mode, "direct" for a technical one, else by
    // the name: "smart", "dynamic", "frankfurt", "new_york" or "unknown".
    static QString reportMode(const std::optional<VpnMode>& mode);
    // The speed measurement's mode code: as `reportMode`, but a New York mode is "unknown".
    static QString speedMode(const std::optional<VpnMode>& mode);
    // The name a report from the site check goes with, for its record's mode code.
    static QString siteReportLabel(const QString& modeCode);
    // The tunnel state's name, ":" and the connection's start in UTC ISO 8601
    // ("connected:2026-03-01T07:00:00.000Z"), or nothing after the colon.
    static QString routeKey(const QuilController& controller);
    // The connection as a speed measurement samples it (`speedMode`) and as the site check does
    // (`reportMode`).
    static MeasurementContext speedContext(const QuilController& controller);
    static MeasurementContext siteContext(const QuilController& controller);

    // Applies `change` while the home is on screen, then bumps `detailRevision`.
    void updateDetail(const std::function<void()>& change);

    const SpeedReading& reading() const { return m_reading; }
    // A measurement started here runs.
    bool measuring() const { return m_measuring; }
    // Runs one measurement, its progress shown as it comes; nothing while one runs. A failure
    // ends it as a partial reading with the client's sentence (or the fixed one).
    QCoro::Task<void> startCheck();
    // The stop button: the client ends the running measurement as stopped.
    void stopCheck();

    // The report's text, kept until a confirmed send; the report page's field edits it.
    QTextDocument* reportDraft() const { return m_reportDraft; }
    bool sending() const { return m_sending; }
    bool reportSent() const { return m_reportSent; }
    const std::optional<QString>& reportNotice() const { return m_reportNotice; }
    // The active mode's name, else the selected one's, else "Не выбран".
    QString currentModeName() const;
    // Sends the draft, trimmed, unless it is shorter than 3 UTF-16 units; nothing while a send
    // runs. The report goes once the home's window has painted the sending state. A confirmed
    // send clears the draft; a failure keeps it and shows why. A notice and the confirmation
    // never stand together: each outcome takes the other away.
    QCoro::Task<void> send();
    // The picture of the app's state a problem report carries, taken now.
    ReportContext captureReportContext(std::optional<SiteDiagnosticRecord> siteDiagnostic = std::nullopt) const;

    // Pushes the site check and waits until it closes; nothing while a measurement or a report
    // runs.
    QCoro::Task<void> openSiteDiagnostic();
    // The console controller's listener: a pending request to open the console opens it (or
    // reloads an open one) after the next paint, while the app is in front and no update page is
    // up; otherwise it stays pending.
    void blackBoxChanged();
    // Pushes the console and waits until it closes; nothing without a console controller or
    // while the console is open.
    QCoro::Task<void> openBlackBox();
    bool blackBoxOpen() const { return m_blackBoxOpen; }

    // ---- The openers of the settings page, the guide, the connection check and the report ----
    // Each holds the page flag through `open` while its page is up (quil_home_openers.cpp).

    static constexpr auto kSettingsRoute = "/settings";
    static constexpr auto kSpeedRoute = "/speed";
    static constexpr auto kReportRoute = "/report";

    // Pushes the settings page; nothing while a page or the update page is up, or while the app
    // is not resumed. Once it closes, an update that became available meanwhile is offered.
    QCoro::Task<void> openSettings();
    // Pushes the guide for the desktop over the controller's visible modes; nothing while a page
    // is up.
    QCoro::Task<void> openGuide();
    // Pushes the connection check or the problem report in the home's frame; nothing while a page
    // is up. Leaving the check while its measurement runs stops the measurement.
    QCoro::Task<void> openDetail(HomeDetail detail);

Q_SIGNALS:
    // The home's layout must be built again.
    void rebuild();
    void tickChanged(int tick);
    void detailRevisionChanged(int revision);

private:
    // Pushes what `make` builds as `route` on the home's navigator and waits until it is popped.
    static QCoro::Task<void> pushPage(QPointer<QuilHomeState> self, const char* route,
                                      std::function<QWidget*()> make);
    static QCoro::Task<void> showDetail(QPointer<QuilHomeState> self, HomeDetail detail);
    void onLifecycle(AppLifecycleState state);
    void homeErrorsChanged();
    void updatesChanged();
    void runBlackBoxCheck();
    void listenToBlackBox();
    void listenToUpdates();
    bool offerBlocked() const;
    void onTick();
    void onRefreshTimer();
    void syncHistory();
    void requestRebuild();
    void setOverlay(HomeOverlay overlay, bool open);
    void makeReportDraft();
    std::shared_ptr<DiagnosticsBackend> backendHandle();
    static QCoro::Task<void> sendSiteReport(QPointer<QuilHomeState> self, SiteDiagnosticRecord record,
                                            QString text);
    static QCoro::Task<void> clearLegacyUpdateNotices(
        std::function<SharedFuture<std::shared_ptr<KeyValueStore>>()> preferences);
    static QCoro::Task<void> updateCheckStep(QuilHomeInputs::CheckDesktopUpdate check);
    static QCoro::Task<void> dismissQuietly(std::function<QCoro::Task<void>()> dismiss);

    QPointer<QWidget> m_home;
    QuilHomeInputs m_inputs;
    QuilHomeServices m_services;
    HomeElements m_elements;
    bool m_attached = true;

    std::shared_ptr<HomeErrorCenter> m_errorCenter;
    std::shared_ptr<DiagnosticsBackend> m_backend;
    Motion* m_orbit = nullptr;

    std::uint64_t m_motionGeneration = 0;
    bool m_pageOpen = false;
    bool m_updatePageOpen = false;
    bool m_refreshing = false;
    bool m_errorDialogOpen = false;
    bool m_errorsRebuildPending = false;
    QSet<QString> m_offeredUpdateVersions;
    int m_detailRevision = 0;
    int m_tick = 0;
    bool m_resumed = true;
    bool m_visible = true;
    bool m_wasHidden = false;

    Subscription m_motionListening;
    Subscription m_errorsListening;
    Subscription m_centreListening;
    Subscription m_blackBoxListening;
    Subscription m_updatesListening;
    QMetaObject::Connection m_lifecycleConnection;
    QMetaObject::Connection m_settingsConnection;
    Timer m_tickTimer;
    Timer m_refreshTimer;

    // The connection check, the problem report and the console.
    SpeedReading m_reading;
    bool m_measuring = false;
    QTextDocument* m_reportDraft = nullptr;
    bool m_sending = false;
    bool m_reportSent = false;
    std::optional<QString> m_reportNotice;
    bool m_blackBoxOpen = false;
};

}  // namespace quil
