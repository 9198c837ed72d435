/*
 * Runs the home's state: notifications of the controller, the updates, the console, the lifecycle
 * and two timers become signals for the home widget and overlays on top of it. Much of that meets
 * in syncMotion(), which reads the page flags, starts or stops the animations, and then looks
 * again at the update offer, the console's request and the errors. Overlays go through open(),
 * which holds a flag while they are up; the console keeps its flags itself. Coroutines that touch
 * the state after a wait hold a QPointer to it, since the home may go meanwhile.
 */
#include "app/quil/ui/home/quil_home_state.h"

#include "app/core/async/shared_future.h"
#include "app/core/async/spawn.h"
#include "app/core/error/app_error.h"
#include "app/core/motion/motion.h"
#include "app/core/preferences/key_value_store.h"
#include "app/core/time/iso_time.h"
#include "app/core/view/view_environment.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/data/diagnostics_io.h"
#include "app/quil/domain/black_box_controller.h"
#include "app/quil/domain/desktop_app_updates.h"
#include "app/quil/domain/display_app_version.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/domain/subscription_exception.h"
#include "app/quil/domain/transport_quality_controller.h"
#include "app/quil/ui/home/home_error_dialog.h"
#include "app/quil/ui/home/instruments/connection_edge_glow.h"
#include "app/quil/ui/home/instruments/subscription_pulse.h"
#include "app/quil/ui/session_timer/rolling_session_timer.h"
#include "app/utils/link_uri.h"

#include <QApplication>
#include <QPlainTextDocumentLayout>
#include <QTextDocument>
#include <QWidget>

#include <cmath>
#include <exception>
#include <numbers>

namespace quil {

namespace {

// Waits until a pushed page or a dialog has closed.
QCoro::Task<void> untilClosed(SharedFuture<QVariant> closed) {
    (void)co_await closed;
}

// Runs a check whose answer nobody waits for.
QCoro::Task<void> ignoreAnswer(QCoro::Task<bool> check) {
    (void)co_await std::move(check);
}

// Ready once the window of `widget` has painted, or at once when it is not on screen. Also
// ready when `widget` goes before that paint, so that nobody waits for a window that is gone.
SharedFuture<void> afterPaint(QWidget* widget) {
    Completer<void> painted;
    // A hidden window gets no paint to wait for, so the future is completed before it is handed
    // out.
    if (widget == nullptr || !widget->window()->isVisible()) {
        painted.complete();
        return painted.future();
    }
    // The paint step is dropped when it has run and when the widget goes without painting.
    std::shared_ptr<Completer<void>> gate(new Completer<void>(painted),
                                          [](Completer<void>* completer) {
                                              completer->complete();
                                              delete completer;
                                          });
    // The callback is empty on purpose: it only keeps `gate` alive. This function's own reference
    // ends on return, so letting go of the callback runs the deleter above, which completes the
    // future.
    RootNavigator::afterNextPaint(widget, [gate]() {});
    return painted.future();
}

}  // namespace

QuilHomeState::QuilHomeState(QWidget* home, QuilHomeInputs inputs, QuilHomeServices services)
    : QObject(home), m_home(home), m_inputs(std::move(inputs)), m_services(std::move(services)) {
    // Checked before anything listens or starts, as the rest of the constructor uses these without
    // asking again.
    if (!m_inputs.controller || !m_services.environment || m_services.clock == nullptr ||
        m_services.scheduler == nullptr) {
        throw ArgumentError(QStringLiteral("The home needs its controller, view environment and clock"));
    }
    m_errorCenter = std::make_shared<HomeErrorCenter>(
        *m_services.clock, m_services.reportError ? m_services.reportError : HomeErrorCenter::defaultReport());
    makeReportDraft();

    // 1. The application lifecycle (and, beside it, the platform's settings around the home).
    // A home made while the window is still hidden (a silent start) must not count as on screen
    // until it is shown; nothing else would tell it before the first change.
    const AppLifecycleState lifecycle = m_services.environment->lifecycle();
    m_resumed = lifecycle == AppLifecycleState::resumed;
    // Inactive counts as visible but not as resumed: animations and offers wait, while a running
    // measurement goes on. Only a state outside these two is treated as hidden.
    m_visible = m_resumed || lifecycle == AppLifecycleState::inactive;
    m_lifecycleConnection = connect(m_services.environment.get(), &ViewEnvironment::lifecycleChanged, this,
                                    &QuilHomeState::onLifecycle);
    m_settingsConnection =
        connect(m_services.environment.get(), &ViewEnvironment::settingsChanged, this, &QuilHomeState::syncMotion);
    // 2. and 3.
    m_motionListening = m_inputs.controller->addListener([this]() { syncMotion(); });
    // The listeners capture a bare `this`, so dispose() has to cancel them before the object goes.
    m_errorsListening = m_inputs.controller->addListener([this]() { syncHomeErrors(); });
    m_centreListening = m_errorCenter->addListener([this]() { homeErrorsChanged(); });
    // 4. An earlier version kept the offers it had shown; offers now live in memory only.
    if (m_services.preferences) {
        spawn(clearLegacyUpdateNotices(m_services.preferences));
    }
    // 5. and 6.
    listenToBlackBox();
    // A request made before the listener was added sends no further notification, so it is looked
    // for once here.
    runBlackBoxCheck();
    listenToUpdates();
    // 7.
    RootNavigator::afterNextPaint(m_home, [self = QPointer<QuilHomeState>(this)]() {
        if (self && self->attached()) {
            spawn(ignoreAnswer(self->checkAppUpdate(false)));
        }
    });
    // 8. to 10.
    syncHistory();
    // Both timers run until dispose(), whatever the state of the home; their callbacks decide
    // whether there is anything to do.
    m_tickTimer = m_services.scheduler->periodic(kTickInterval, [this]() { onTick(); });
    m_refreshTimer = m_services.scheduler->periodic(kRefreshInterval, [this]() { onRefreshTimer(); });
    // The home's first look at what surrounds it.
    syncMotion();
}

QuilHomeState::~QuilHomeState() {
    dispose();
}

// Ends the listening, the timers and the support client. It may be called ahead of the destructor,
// which calls it again: m_attached makes the second call return at once.
void QuilHomeState::dispose() {
    if (!m_attached) {
        return;
    }
    dismissNativeModes();
    // Lowered before the rest is taken down, so that a notification caused by the steps below
    // finds methods that return without acting.
    m_attached = false;
    m_motionListening.cancel();
    m_errorsListening.cancel();
    m_centreListening.cancel();
    m_errorCenter->dispose();
    m_blackBoxListening.cancel();
    m_updatesListening.cancel();
    disconnect(m_lifecycleConnection);
    disconnect(m_settingsConnection);
    m_tickTimer.cancel();
    m_refreshTimer.cancel();
    // The member is null before the deletion starts, so code reached from it can't find a
    // half-deleted motion.
    delete std::exchange(m_orbit, nullptr);
    // This applies to a client handed in through the inputs as well as to one made by the service,
    // so a given client can't be used after the home has gone.
    if (m_backend) {
        // Closes its connections and ends a running check.
        m_backend->dispose();
    }
}

// Takes new inputs but keeps the first controller and quality object, because the constructor's
// listeners hang on that controller. A support client already chosen by backend() stays as well.
void QuilHomeState::setInputs(QuilHomeInputs inputs) {
    // Both comparisons have to come before the move below, which overwrites the old inputs.
    const bool blackBoxMoved = inputs.blackBox != m_inputs.blackBox;
    const bool updatesMoved = inputs.desktopUpdates != m_inputs.desktopUpdates;
    inputs.controller = m_inputs.controller;
    inputs.quality = m_inputs.quality;
    m_inputs = std::move(inputs);
    if (!m_attached) {
        return;
    }
    if (blackBoxMoved) {
        // Cancelled here because listenToBlackBox() assigns a new listening only when there is a
        // console; with none, the old one would otherwise go on.
        m_blackBoxListening.cancel();
        listenToBlackBox();
        // The new console may already carry a request to open.
        runBlackBoxCheck();
    }
    if (updatesMoved) {
        m_updatesListening.cancel();
        listenToUpdates();
    }
    Q_EMIT rebuild();
}

// The console needs no flag of its own here, since openBlackBox() raises m_pageOpen along with
// m_blackBoxOpen.
bool QuilHomeState::idleForeground() const {
    return m_resumed && !m_pageOpen && !m_updatePageOpen && !m_errorDialogOpen;
}

bool QuilHomeState::motionAllowed() const {
    const auto state = m_inputs.controller->state();
    return idleForeground() && !m_services.environment->animationsDisabled() &&
           (state == TunnelState::connected || state == TunnelState::connecting);
}

void QuilHomeState::bumpDetailRevision() {
    Q_EMIT detailRevisionChanged(++m_detailRevision);
}

// The motion is made on first use, so a home that never connects has none. Code that only wants to
// stop it reads m_orbit directly, because calling this would create it.
Motion& QuilHomeState::orbit() {
    if (m_orbit == nullptr) {
        m_orbit = new Motion(m_services.environment->motionDriver(), kOrbitPeriod, 0.0, this);
        m_orbit->setCycleFrameInterval(kOrbitFrameInterval);
    }
    return *m_orbit;
}

double QuilHomeState::orbitPhase() {
    // A value of 0.2 gives 2π, one full turn, and 1 gives five whole turns. The values 0 and 1
    // therefore mean the same angle, and starting over shows no jump.
    return 10.0 * std::numbers::pi * orbit().value();
}

// The client is chosen on the first call and kept: the one from the inputs if there is one,
// otherwise one from the service. When neither gives a client, m_backend stays empty and the next
// call tries again.
DiagnosticsBackend& QuilHomeState::backend() {
    if (!m_backend) {
        m_backend = m_inputs.diagnostics ? m_inputs.diagnostics : m_services.createBackend();
        if (!m_backend) {
            throw StateError(QStringLiteral("The home has no support client"));
        }
    }
    return *m_backend;
}

std::optional<QString> QuilHomeState::updateStatus() const {
    return homeUpdateStatus(m_inputs.desktopUpdates.get());
}

std::optional<QString> homeUpdateStatus(const DesktopAppUpdates* updates) {
    if (updates == nullptr) {
        return std::nullopt;
    }
    const auto phase = updates->phase();
    const auto stage = updates->stage();
    using Phase = DesktopUpdatePhase;
    using Stage = UpdateTransferStage;
    // A check that has not found a version yet shows no status. With a version known, the same
    // phase and stage go on to the switch and read "Проверка…".
    if (phase == Phase::preparing && stage == Stage::checking && !updates->version()) {
        return std::nullopt;
    }
    switch (phase) {
    case Phase::idle:
        return std::nullopt;
    case Phase::available:
        return QStringLiteral("Обновить приложение");
    case Phase::downloading:
        if (stage == Stage::checking) {
            return QStringLiteral("Проверка…");
        }
        if (stage == Stage::retrying) {
            return QStringLiteral("Повтор загрузки…");
        }
        // Without a progress value there is no percentage to show, so the plain text is used.
        if (!updates->progress()) {
            return QStringLiteral("Загрузка…");
        }
        // Progress is a fraction: 0.426 becomes 42.6, is rounded to 43 and reads "Загрузка · 43%".
        return QStringLiteral("Загрузка · %1%").arg(std::lround(*updates->progress() * 100.0));
    case Phase::preparing:
        if (stage == Stage::checking) {
            return QStringLiteral("Проверка…");
        }
        if (stage == Stage::verifying) {
            return QStringLiteral("Проверка файла…");
        }
        return QStringLiteral("Подготовка…");
    case Phase::ready:
        return QStringLiteral("Установить");
    case Phase::installing:
        return QStringLiteral("Установка…");
    case Phase::error:
        return QStringLiteral("Повторить обновление");
    }
    // Reached only by a phase value that none of the cases names.
    return std::nullopt;
}

// Brings everything that depends on the page flags, the lifecycle or the tunnel state in line with
// them. It can be called as often as wanted, and it has to be called after one of the page flags
// has changed.
void QuilHomeState::syncMotion() {
    if (!m_attached) {
        return;
    }
    if (!idleForeground()) {
        // refreshSubscription() compares this number after its wait. A page opened meanwhile
        // therefore cancels the closing wave, even if it has been shut again by then.
        ++m_motionGeneration;
        if (m_elements.pulse) {
            m_elements.pulse->stop();
        }
        if (m_elements.edgeGlow) {
            m_elements.edgeGlow->stop();
        }
        if (m_elements.sessionTimer) {
            m_elements.sessionTimer->snap();
        }
    }
    if (motionAllowed()) {
        // The controller notifies often; without this test each notification would restart the
        // orbit.
        if (!orbit().isCycling()) {
            orbit().repeat();
        }
    } else if (m_orbit != nullptr) {
        // It keeps its place and goes on from there.
        m_orbit->stop();
    }
    // Sent even when nothing is moving, because onTick() is silent unless the tunnel is connected
    // and the home is idle.
    Q_EMIT tickChanged(++m_tick);
    // An offer turned down while a page was up gets another chance here, as open() calls this
    // method after lowering its flag.
    maybeOfferUpdate();
    runBlackBoxCheck();
    syncHomeErrors();
}

// Reports the current errors to the error center under one key per source, so that the
// connection's error and the update's come and go independently. A source without an error is
// resolved on each call.
void QuilHomeState::syncHomeErrors() {
    if (!m_attached) {
        return;
    }
    const auto& error = m_inputs.controller->error();
    // An empty message counts as no error.
    if (error && !error->isEmpty()) {
        m_errorCenter->update(QString::fromLatin1(kConnectionSource), kConnectionTitle, *error);
    } else {
        m_errorCenter->resolve(QString::fromLatin1(kConnectionSource));
    }
    const auto& updates = m_inputs.desktopUpdates;
    // Without an updates object the source is resolved too, so an error left by an earlier one
    // disappears.
    if (updates && updates->phase() == DesktopUpdatePhase::error) {
        m_errorCenter->update(QString::fromLatin1(kDesktopUpdateSource), kDesktopUpdateTitle,
                              updateFailureMessage(updates->failureCode()));
    } else {
        m_errorCenter->resolve(QString::fromLatin1(kDesktopUpdateSource));
    }
}

void QuilHomeState::homeErrorsChanged() {
    if (!m_attached || m_errorsRebuildPending) {
        return;
    }
    // Any number of changes within one frame rebuild the home once.
    m_errorsRebuildPending = true;
    RootNavigator::afterNextPaint(m_home, [self = QPointer<QuilHomeState>(this)]() {
        if (!self) {
            return;
        }
        // Lowered even when the home is detached, and before the rebuild, so that an error change
        // caused by the rebuild can ask for another one.
        self->m_errorsRebuildPending = false;
        if (self->m_attached) {
            Q_EMIT self->rebuild();
        }
    });
    // The callback waits for a paint, and this asks for one; otherwise it would hang on some
    // unrelated repaint.
    m_home->update();
}

void QuilHomeState::updatesChanged() {
    if (!m_attached) {
        return;
    }
    syncHomeErrors();
    Q_EMIT rebuild();
    maybeOfferUpdate();
}

QCoro::Task<bool> QuilHomeState::checkAppUpdate(bool manual) {
    // Copied into the coroutine's frame, because setInputs() may replace the member while the
    // check is running.
    auto check = m_inputs.checkDesktopUpdate;
    // With no check configured, the answer is the same as for a check that succeeded.
    if (!check) {
        co_return true;
    }
    auto checking = check(manual);
    co_return co_await std::move(checking);
}

// m_refreshing is tested besides the controller's own busy state because it stays set until the
// wave after a refresh has ended.
bool QuilHomeState::offerBlocked() const {
    return !idleForeground() || m_refreshing || m_inputs.controller->busy();
}

// Offers an available update once per version. The conditions are tested here, to avoid needless
// callbacks, and again after the next paint, since a page may have opened or the update may have
// moved on in between.
void QuilHomeState::maybeOfferUpdate() {
    const auto& updates = m_inputs.desktopUpdates;
    if (!m_attached || !updates) {
        return;
    }
    const auto version = updates->version();
    if (!version || updates->phase() != DesktopUpdatePhase::available) {
        return;
    }
    if (m_offeredUpdateVersions.contains(*version) || offerBlocked()) {
        return;
    }
    RootNavigator::afterNextPaint(m_home, [self = QPointer<QuilHomeState>(this), version = *version]() {
        // On top of the navigator is not enough: the access gate keeps the home out of sight in
        // its own page until access is usable, and the offer is for a user looking at the home.
        if (!self || !self->m_attached || self->offerBlocked() || !RootNavigator::isCurrent(self->m_home) ||
            !self->m_home->isVisibleTo(self->m_home->window())) {
            return;
        }
        const auto& now = self->m_inputs.desktopUpdates;
        if (!now || now->version() != version || now->phase() != DesktopUpdatePhase::available ||
            self->m_offeredUpdateVersions.contains(version)) {
            return;
        }
        // Marked before the page is shown. Several callbacks for one version can be waiting for
        // the same paint, and those after the first find it here and stop. A page that then fails
        // to open is not offered again by itself.
        self->m_offeredUpdateVersions.insert(version);
        spawn(self->showNativeUpdatePage());
    });
    m_home->update();
}

QCoro::Task<void> QuilHomeState::showNativeUpdatePage() {
    auto updates = m_inputs.desktopUpdates;
    if (!updates) {
        co_return;
    }
    // An update that brings its own display is shown without a flag, so the home goes on counting
    // as idle meanwhile.
    if (!updates->usesAppPage()) {
        (void)co_await updates->show();
        co_return;
    }
    // m_pageOpen is not among the conditions: the automatic offer has already ruled out an open
    // page, while a direct call may place the update page over one.
    if (!m_attached || m_updatePageOpen || m_errorDialogOpen) {
        co_return;
    }
    std::function<QCoro::Task<void>()> show = [self = QPointer<QuilHomeState>(this), updates]() {
        RootNavigator* navigator = self ? self->navigator() : nullptr;
        if (navigator == nullptr || !self->m_services.updatePage) {
            // Thrown while open() is calling `show`, which sits inside its try, so the overlay
            // flag is lowered again before the error reaches the caller.
            throw StateError(QStringLiteral("The update page has nowhere to go"));
        }
        auto closed = navigator->push(self->m_services.updatePage(updates), {QString::fromLatin1(kUpdateRoute)});
        return untilClosed(std::move(closed));
    };
    co_await open(HomeOverlay::updatePage, std::move(show));
}

QCoro::Task<void> QuilHomeState::showErrors() {
    if (!m_attached || m_errorDialogOpen || m_pageOpen || m_updatePageOpen) {
        co_return;
    }
    // The error center is captured as a shared pointer, so the dialog keeps it even if the home
    // goes first.
    std::function<QCoro::Task<void>()> show = [self = QPointer<QuilHomeState>(this), center = m_errorCenter]() {
        RootNavigator* navigator = self ? self->navigator() : nullptr;
        if (navigator == nullptr) {
            throw StateError(QStringLiteral("The error dialog has nowhere to go"));
        }
        return showHomeErrorDialog(navigator, center);
    };
    co_await open(HomeOverlay::errorDialog, std::move(show));
}

// Holds the flag of one overlay from before `show` runs until its task has ended, whether it
// succeeds or fails. The caller makes sure beforehand that the overlay isn't up already; this
// method doesn't test it.
QCoro::Task<void> QuilHomeState::open(HomeOverlay overlay, std::function<QCoro::Task<void>()> show) {
    QPointer<QuilHomeState> self(this);
    // Raised before `show` runs, so that a second press arriving during the wait is turned away by
    // the callers' tests.
    setOverlay(overlay, true);
    syncMotion();
    std::exception_ptr failure;
    try {
        auto shown = show();
        co_await std::move(shown);
    } catch (...) {
        failure = std::current_exception();
    }
    // After dispose() there is nothing left to update, but a failure is still passed on below.
    if (self && self->m_attached) {
        self->setOverlay(overlay, false);
        self->syncMotion();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void QuilHomeState::setOverlay(HomeOverlay overlay, bool open) {
    switch (overlay) {
    case HomeOverlay::page:
        m_pageOpen = open;
        break;
    case HomeOverlay::updatePage:
        m_updatePageOpen = open;
        break;
    case HomeOverlay::errorDialog:
        m_errorDialogOpen = open;
        // The status header's error button shows whether the dialog is up.
        Q_EMIT rebuild();
        break;
    }
}

// Refreshes the modes, then starts a new idle measurement if the tunnel is down and plays a wave
// from the refresh button if the home is still in view. Called again during a mode refresh, it
// cancels that refresh instead.
QCoro::Task<void> QuilHomeState::refreshSubscription() {
    const auto controller = m_inputs.controller;
    if (controller->refreshingModes()) {
        // m_refreshing is left alone here: the call that started the refresh clears it when its
        // own wait ends.
        controller->cancelModeRefresh();
        co_return;
    }
    if (!m_attached || m_refreshing || !controller->canSelect()) {
        co_return;
    }
    // Each refresh also asks the service for a fresh invitation of the user; the access model
    // handles its own failures.
    if (const auto access = m_inputs.access) {
        (void)access->replaceInvitation();
    }
    // If this makes the number 5 and a page opens during the wait, syncMotion() raises it to 6,
    // and the wave is dropped because 5 no longer matches.
    const std::uint64_t generation = ++m_motionGeneration;
    if (m_elements.pulse) {
        m_elements.pulse->stop();
    }
    m_refreshing = true;
    Q_EMIT rebuild();
    const auto quality = m_inputs.quality;
    // While connected the measured values stay; otherwise they go at once, since a successful
    // refresh may measure them anew.
    if (controller->state() != TunnelState::connected && quality) {
        quality->clear();
    }
    QuilController::AfterStep afterStep;
    if (auto check = m_inputs.checkDesktopUpdate) {
        // Passed to the controller to run as part of the refresh. It holds a copy of the check and
        // not the home, so it works whatever happens to the home.
        afterStep = [check]() { return updateCheckStep(check); };
    }

    QPointer<QuilHomeState> self(this);
    std::exception_ptr failure;
    try {
        auto refreshing = controller->refreshAll(std::move(afterStep));
        const bool refreshed = co_await std::move(refreshing);
        // The tunnel state is read again because it may have changed during the wait, and a
        // measurement is wanted only with the tunnel down and the home visible.
        if (refreshed && self && self->m_attached && self->m_visible && quality &&
            controller->state() == TunnelState::disconnected) {
            // A new idle measurement of the selected mode's transports.
            (void)quality->refresh(controller->selected());
        }
        if (refreshed && self && self->m_attached && self->m_motionGeneration == generation &&
            self->idleForeground() && !controller->error() && !controller->modesOrNone().empty()) {
            const QPointer<QWidget> button = self->m_elements.refreshButton;
            const QPointer<SubscriptionPulse> pulse = self->m_elements.pulse;
            if (button && button->isVisible() && button->width() > 0 && button->height() > 0 && pulse) {
                // The wave's origin is in screen coordinates: a button of 48 by 32 whose corner
                // lies at (300, 120) on the screen gives the rectangle (300, 120, 48, 32).
                const QRectF origin(button->mapToGlobal(QPointF(0, 0)), QSizeF(button->size()));
                auto wave = pulse->playFrom(origin);
                // The wait keeps m_refreshing set, so no update page is offered over the wave.
                co_await std::move(wave);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The flag has to fall before maybeOfferUpdate(), which is blocked as long as it is set.
    if (self && self->m_attached) {
        self->m_refreshing = false;
        Q_EMIT self->rebuild();
        self->maybeOfferUpdate();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Turns a check that answers false into an exception, the form in which a step can report a
// failure to the refresh.
QCoro::Task<void> QuilHomeState::updateCheckStep(QuilHomeInputs::CheckDesktopUpdate check) {
    auto checking = check(true);
    if (!co_await std::move(checking)) {
        throw SubscriptionException(kUpdateCheckFailed);
    }
}

void QuilHomeState::dismissNativeModes() {
    if (m_services.dismissModes) {
        spawn(dismissQuietly(m_services.dismissModes));
    }
}

// The function is taken by value, so its copy lives in the coroutine's frame. That lets dispose()
// start this and go on without waiting for the answer.
QCoro::Task<void> QuilHomeState::dismissQuietly(std::function<QCoro::Task<void>()> dismiss) {
    try {
        auto dismissing = dismiss();
        co_await std::move(dismissing);
    } catch (...) {
        // No picker, no host, or a host that failed: there is nothing to close either way.
    }
}

void QuilHomeState::backAtHome() {
    dismissNativeModes();
}

RootNavigator* QuilHomeState::navigator() const {
    return m_home ? RootNavigator::of(m_home) : nullptr;
}

void QuilHomeState::onLifecycle(AppLifecycleState state) {
    m_resumed = state == AppLifecycleState::resumed;
    m_visible = m_resumed || state == AppLifecycleState::inactive;
    // Remembered across the steps back: hidden, inactive, resumed still catches up on the last
    // step. Going from resumed to inactive and back never sets it and refreshes nothing.
    if (!m_visible) {
        m_wasHidden = true;
    }
    syncMotion();
    if (!m_attached) {
        return;
    }
    if (!m_visible) {
        if (m_elements.pulse) {
            m_elements.pulse->stop();
        }
        dismissNativeModes();
        // The check then ends through startCheck(), which stores its last reading and clears
        // m_measuring.
        backend().cancelMeasurement();
        if (m_inputs.quality && m_inputs.quality->measuring()) {
            (void)m_inputs.quality->stopMeasuring();
        }
    } else if (m_resumed && m_wasHidden) {
        m_wasHidden = false;
        spawn(ignoreAnswer(checkAppUpdate(false)));
        spawn(m_inputs.controller->refresh(true));
        syncHistory();
    }
    if (m_resumed) {
        Q_EMIT rebuild();
    }
}

void QuilHomeState::onTick() {
    // Under a page or without a connection no ticks are sent, so nothing is redrawn for a timer
    // that nobody sees or that stands still.
    if (m_attached && idleForeground() && m_inputs.controller->state() == TunnelState::connected) {
        Q_EMIT tickChanged(++m_tick);
    }
}

void QuilHomeState::onRefreshTimer() {
    // Only the lifecycle counts here, so the refresh goes on under an open page.
    if (m_attached && m_resumed) {
        spawn(m_inputs.controller->refresh(true));
        syncHistory();
    }
}

// The constructor calls this, so the support client is made at that point and a home without one
// fails there.
void QuilHomeState::syncHistory() {
    (void)backend().syncHistory();
}

void QuilHomeState::runBlackBoxCheck() {
    blackBoxChanged();
}

void QuilHomeState::listenToBlackBox() {
    if (m_inputs.blackBox) {
        m_blackBoxListening = m_inputs.blackBox->addListener([this]() { runBlackBoxCheck(); });
    }
}

void QuilHomeState::listenToUpdates() {
    if (m_inputs.desktopUpdates) {
        m_updatesListening = m_inputs.desktopUpdates->addListener([this]() { updatesChanged(); });
    }
}

QString QuilHomeState::displayVersion() const {
    return displayAppVersion(m_inputs.appVersion.value_or(QString()));
}

QCoro::Task<void> QuilHomeState::clearLegacyUpdateNotices(
    std::function<SharedFuture<std::shared_ptr<KeyValueStore>>()> preferences) {
    try {
        const auto opening = preferences();
        const auto store = co_await opening;
        const QString key = QString::fromLatin1(kLegacyUpdateNotices);
        // Removed only when present, so later starts write nothing to the store.
        if (store && store->get(key)) {
            (void)co_await store->remove(key);
        }
    } catch (...) {
        // A store that can't be opened or written keeps the old key; nothing reads it.
    }
}

// ---- The connection check, the problem report, the site check and the console ----

namespace {

// The mode code by the mode's name, in the order the names are looked for. The measurement's
// codes stop before New York: its records know no such mode.
QString modeCode(const std::optional<VpnMode>& mode, bool withNewYork) {
    if (!mode) {
        return QStringLiteral("unknown");
    }
    // Tested first, so a technical mode is "direct" even when its name contains one of the words
    // below.
    if (mode->technical()) {
        return QStringLiteral("direct");
    }
    // The service's logical modes by what they are, as the controller's own code knows them,
    // whatever the subscription names them.
    if (const QString logical = logModeCode(mode); logical == QStringLiteral("smart") ||
                                                   logical == QStringLiteral("dynamic") ||
                                                   logical == QStringLiteral("frankfurt")) {
        return logical;
    }
    // The fallback when the mode itself tells nothing: "Frankfurt 2" gives "frankfurt". The order
    // decides between several matches, so "Smart Dynamic" gives "smart".
    const QString name = mode->name().toLower();
    for (const char* code : {"smart", "dynamic", "frankfurt"}) {
        if (name.contains(QLatin1String(code))) {
            return QString::fromLatin1(code);
        }
    }
    // A mode named "New York 1" is "new_york" in a report and "unknown" in a measurement.
    if (withNewYork && name.contains(QLatin1String("new york"))) {
        return QStringLiteral("new_york");
    }
    return QStringLiteral("unknown");
}

std::optional<VpnMode> currentMode(const QuilController& controller) {
    // The active mode goes first, as it can differ from the selection; without either the result
    // is empty.
    return controller.activeMode() ? controller.activeMode() : controller.selected();
}

WallTime wallTimeOf(const QDateTime& time) {
    return WallTime(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

// A reading with nothing measured: the start of a measurement, or the end of one that failed.
SpeedReading emptyReading(CheckPhase phase, std::optional<QString> error = std::nullopt) {
    SpeedReading reading;
    reading.phase = phase;
    reading.error = std::move(error);
    return reading;
}

}  // namespace

QString QuilHomeState::number(std::optional<double> value, int decimals) {
    if (!value) {
        return QStringLiteral("—");
    }
    // QString::number writes a point in any locale, so replacing it is enough: 12.345 with one
    // decimal gives "12,3".
    return QString::number(*value, 'f', decimals).replace(QLatin1Char('.'), QLatin1Char(','));
}

QString QuilHomeState::reportMode(const std::optional<VpnMode>& mode) {
    return modeCode(mode, true);
}

QString QuilHomeState::speedMode(const std::optional<VpnMode>& mode) {
    return modeCode(mode, false);
}

// Takes the codes that reportMode() makes. "unknown", like any code outside the table, gets the
// text for no mode.
QString QuilHomeState::siteReportLabel(const QString& modeCode) {
    static const std::pair<const char*, const char*> labels[] = {
        {"smart", "Smart Adaptive"}, {"dynamic", "Dynamic"}, {"frankfurt", "Frankfurt"},
        {"new_york", "New York"},    {"direct", "Напрямую"},
    };
    for (const auto& [code, label] : labels) {
        if (modeCode == QLatin1String(code)) {
            return QString::fromUtf8(label);
        }
    }
    return kNoMode;
}

// Two connections have the same state but different start times, so a reconnect during a
// measurement changes the key. Without a start time the key ends in the colon.
QString QuilHomeState::routeKey(const QuilController& controller) {
    const auto& since = controller.connectedAt();
    return tunnelStateName(controller.state()) + QLatin1Char(':') + (since ? formatIsoUtc(*since) : QString());
}

MeasurementContext QuilHomeState::speedContext(const QuilController& controller) {
    return MeasurementContext{speedMode(currentMode(controller)), controller.state() == TunnelState::connected,
                              routeKey(controller)};
}

// Differs from speedContext() only in the mode code, which here can also be New York.
MeasurementContext QuilHomeState::siteContext(const QuilController& controller) {
    return MeasurementContext{reportMode(currentMode(controller)), controller.state() == TunnelState::connected,
                              routeKey(controller)};
}

// The way to change what the detail pages show: the change is made first and announced after, so a
// page reading on the signal finds the new value. After dispose() the change is not made at all.
void QuilHomeState::updateDetail(const std::function<void()>& change) {
    if (!m_attached) {
        return;
    }
    change();
    bumpDetailRevision();
}

// For coroutines: the shared pointer keeps the client alive across a wait, even if the home lets
// go of its own.
std::shared_ptr<DiagnosticsBackend> QuilHomeState::backendHandle() {
    (void)backend();
    return m_backend;
}

// Runs one connection check and puts its progress and result into m_reading. Failures end as a
// partial reading with a message and are not thrown, so the page has a single place to look.
QCoro::Task<void> QuilHomeState::startCheck() {
    if (m_measuring || !m_attached) {
        co_return;
    }
    updateDetail([this]() {
        m_measuring = true;
        m_reading = emptyReading(CheckPhase::ping);
    });
    QPointer<QuilHomeState> self(this);
    SpeedReading result;
    try {
        const auto client = backendHandle();
        SpeedProgress onProgress = [self](const SpeedReading& reading) {
            // Progress can still arrive after the home has gone.
            if (self) {
                self->updateDetail([&]() { self->m_reading = reading; });
            }
        };
        // The controller outlives the home; a late sample after the home went is still true.
        ContextSampler context = [controller = m_inputs.controller]() { return speedContext(*controller); };
        auto measuring = client->measure(std::move(onProgress), std::move(context));
        result = co_await std::move(measuring);
    } catch (const DiagnosticsException& failure) {
        result = emptyReading(CheckPhase::partial, failure.message());
    } catch (...) {
        result = emptyReading(CheckPhase::partial, kMeasureFailed);
    }
    if (self) {
        // The final reading is stored before m_measuring falls, so a page never shows a finished
        // check with an interim reading.
        self->updateDetail([&]() { self->m_reading = result; });
        self->updateDetail([&]() { self->m_measuring = false; });
    }
}

void QuilHomeState::stopCheck() {
    backend().cancelMeasurement();
}

void QuilHomeState::makeReportDraft() {
    m_reportDraft = new QTextDocument(this);
    // QPlainTextEdit accepts a document only with this layout. The document belongs to the state
    // and not to a page, so an unfinished text survives closing the report.
    m_reportDraft->setDocumentLayout(new QPlainTextDocumentLayout(m_reportDraft));
    connect(m_reportDraft, &QTextDocument::contentsChange, this, [this](int, int removed, int added) {
        // An edit takes away an earlier confirmation or notice. With neither shown nothing is
        // announced, so ordinary typing does not redraw the page.
        if ((removed > 0 || added > 0) && (m_reportSent || m_reportNotice)) {
            updateDetail([this]() {
                m_reportSent = false;
                m_reportNotice.reset();
            });
        }
    });
}

QString QuilHomeState::currentModeName() const {
    const auto mode = currentMode(*m_inputs.controller);
    return mode ? mode->name() : kNoMode;
}

// Sends the draft as a problem report. m_sending is held from the accepted press to the end, and
// the outcome is either a notice with the draft kept or a confirmation with the draft emptied.
QCoro::Task<void> QuilHomeState::send() {
    if (m_sending) {
        co_return;
    }
    const QString text = m_reportDraft->toPlainText().trimmed();
    // The trimmed text is measured, so spaces around it don't count; the length is in UTF-16
    // units, where an emoji outside the basic plane counts as two.
    if (text.size() < kReportMinLength) {
        // The hint answers this press alone: an earlier send's confirmation beside it would
        // contradict it.
        updateDetail([this]() {
            m_reportNotice = kReportTooShort;
            m_reportSent = false;
        });
        co_return;
    }
    if (QWidget* focused = QApplication::focusWidget()) {
        focused->clearFocus();
    }
    // Set before anything waits, so that a press already queued behind this one finds it.
    updateDetail([this]() {
        m_sending = true;
        m_reportSent = false;
        m_reportNotice.reset();
    });
    QPointer<QuilHomeState> self(this);
    // The report's own work starts once the sending state is on screen, whatever that work
    // costs this thread before its first wait.
    co_await afterPaint(m_home);
    if (!self) {
        co_return;
    }
    std::optional<QString> failure;
    try {
        const auto client = self->backendHandle();
        const QString modeName = self->currentModeName();
        // Taken after the paint, so the report describes the tunnel at the moment of sending and
        // not at the press.
        ReportContext context = self->captureReportContext();
        auto sending = client->sendReport(std::move(context), text, modeName);
        co_await std::move(sending);
    } catch (const DiagnosticsException& refused) {
        failure = refused.message();
    } catch (...) {
        failure = kReportFailed;
    }
    if (!self || !self->m_attached) {
        co_return;
    }
    if (failure) {
        self->updateDetail([&]() { self->m_reportNotice = failure; });
    } else {
        // Cleared before the mark is set: clearing is an edit, and an edit takes the mark away.
        self->m_reportDraft->clear();
        self->updateDetail([&]() { self->m_reportSent = true; });
    }
    // Falls last, once the outcome is in place, so a new send can't start in between.
    self->updateDetail([&]() { self->m_sending = false; });
}

ReportContext QuilHomeState::captureReportContext(std::optional<SiteDiagnosticRecord> siteDiagnostic) const {
    const QuilController& controller = *m_inputs.controller;
    ReportContext context;
    context.vpnState = tunnelStateName(controller.state());
    // One clock reading serves both the time of capture and the session's length, so the two
    // always agree.
    context.capturedAt = m_services.clock->now();
    if (const auto& since = controller.connectedAt()) {
        context.sessionStartedAt = *since;
        // Whole seconds, cut and not rounded: a session of 90.9 seconds is reported as 90.
        context.sessionElapsedSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(context.capturedAt - *since).count();
    }
    // The selection and the running mode are reported separately, because they can differ; the
    // latter is left unset when no mode is active.
    context.selectedMode = reportMode(controller.selected());
    if (controller.activeMode()) {
        context.activeMode = reportMode(controller.activeMode());
    }
    if (m_home) {
        const QWidget* window = m_home->window();
        // These are the window's measurements in device-independent pixels. With the ratio beside
        // them the physical size follows: 400 at a ratio of 2 is 800 pixels.
        context.screenWidth = window->width();
        context.screenHeight = window->height();
        context.pixelRatio = window->devicePixelRatioF();
    }
    context.trafficDownloadMbps = controller.downloadMbps();
    context.trafficUploadMbps = controller.uploadMbps();
    if (const auto mode = currentMode(controller)) {
        // Only the host, the port and the scheme are taken from the link; its other parts do not
        // go into the report. A link that can't be parsed leaves the three unset.
        if (const auto link = LinkUri::parse(mode->uri())) {
            if (link->hasAuthority && !link->host.isEmpty()) {
                context.host = link->host;
            }
            // A port counts only when the link spells it out.
            if (link->portWritten && link->port) {
                context.port = *link->port;
            }
            context.transportProtocol = link->scheme;
        }
    }
    if (const auto& snapshot = controller.ownedSnapshot(); snapshot && snapshot->updatedAt.isValid()) {
        context.catalogUpdatedAt = wallTimeOf(snapshot->updatedAt);
    }
    context.siteDiagnostic = std::move(siteDiagnostic);
    return context;
}

QCoro::Task<void> QuilHomeState::openSiteDiagnostic() {
    // Refused during a measurement or a send, so neither runs beneath the site check.
    if (m_measuring || m_sending || !m_attached) {
        co_return;
    }
    RootNavigator* navigator = this->navigator();
    if (navigator == nullptr || !m_services.siteDiagnosticPage) {
        throw StateError(QStringLiteral("The site check has nowhere to go"));
    }
    SiteDiagnosticsPage::Inputs inputs;
    // Holds the controller and not the home, so the page can take a sample even after the home has
    // gone. Sending does need the home and gets a QPointer to it.
    inputs.captureContext = [controller = m_inputs.controller]() { return siteContext(*controller); };
    inputs.onSendReport = [self = QPointer<QuilHomeState>(this)](SiteDiagnosticRecord record, QString text) {
        return sendSiteReport(self, std::move(record), std::move(text));
    };
    inputs.appVersion = m_inputs.appVersion;
    inputs.controller = m_inputs.controller;
    // The site check leaves the page flag alone: it always opens over a page that holds it.
    auto closed = navigator->push(m_services.siteDiagnosticPage(std::move(inputs)),
                                  {QString::fromLatin1(kSiteDiagnosticRoute)});
    (void)co_await closed;
}

QCoro::Task<void> QuilHomeState::sendSiteReport(QPointer<QuilHomeState> self, SiteDiagnosticRecord record,
                                                QString text) {
    if (!self) {
        // Thrown and not passed over, so the page can't take the report for sent.
        throw StateError(QStringLiteral("The home is gone"));
    }
    // Has to be read before the record is moved into the context on the next line.
    const QString label = siteReportLabel(record.mode());
    ReportContext context = self->captureReportContext(std::move(record));
    const auto client = self->backendHandle();
    auto sending = client->sendReport(std::move(context), std::move(text), label);
    co_await std::move(sending);
}

// Opens the console on its request, after the next paint. It can run many times for one request,
// since syncMotion() calls it too.
void QuilHomeState::blackBoxChanged() {
    const auto console = m_inputs.blackBox;
    if (!m_attached || !console || !console->openRequested()) {
        return;
    }
    RootNavigator::afterNextPaint(m_home, [self = QPointer<QuilHomeState>(this), console]() {
        // A request that finds the app in the background or under the update page waits for
        // the controller's next notification.
        if (!self || !self->m_attached || !self->m_resumed || self->m_updatePageOpen ||
            self->m_inputs.blackBox != console || !console->openRequested()) {
            return;
        }
        // Consumed before anything opens, so further callbacks waiting for the same paint find no
        // request and stop.
        console->consumeOpen();
        // A console already on screen is refreshed, not pushed a second time.
        if (self->m_blackBoxOpen) {
            (void)console->refresh();
        } else {
            spawn(self->openBlackBox());
        }
    });
    m_home->update();
}

// Does what open() does but restores the page flag to its earlier value. open() would lower it,
// and the home would count as idle beneath settings that are still up.
QCoro::Task<void> QuilHomeState::openBlackBox() {
    const auto console = m_inputs.blackBox;
    if (!m_attached || !console || m_blackBoxOpen) {
        co_return;
    }
    // Opened from the settings page, the console lies over it, which stays open afterwards.
    const bool pageWasOpen = m_pageOpen;
    m_blackBoxOpen = true;
    m_pageOpen = true;
    dismissNativeModes();
    syncMotion();
    QPointer<QuilHomeState> self(this);
    std::exception_ptr failure;
    try {
        // Inside the try, so a missing navigator or page also leads to the flags being put back
        // below.
        RootNavigator* navigator = this->navigator();
        if (navigator == nullptr || !m_services.blackBoxPage) {
            throw StateError(QStringLiteral("The console has nowhere to go"));
        }
        auto closed = navigator->push(m_services.blackBoxPage(console), {QString::fromLatin1(kBlackBoxRoute)});
        (void)co_await closed;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && self->m_attached) {
        self->m_blackBoxOpen = false;
        // Opened from settings this stays true, and the settings' own open() lowers it later;
        // opened from the bare home it becomes false here.
        self->m_pageOpen = pageWasOpen;
        self->syncMotion();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace quil
