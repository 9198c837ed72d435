/*
 * Turns the updater's phase, stage, progress and failure into one QuilUpdatePageInputs value for
 * the view, and turns the view's buttons back into calls on the updater. A report from the updater
 * arrives in changed(), a press in act() or cancel(); they end in rebuild(), at once or after the
 * updater has answered. The updater's steps run in static coroutines that hold the updater itself
 * but only a QPointer to the page, which may be closed before they resume. m_installWhenReady
 * carries the user's wish from the press to the ready report, and m_wishGeneration lets that wish
 * be withdrawn while an install waits for the next paint.
 */
#include "app/quil/ui/update/desktop_update_page.h"

#include "app/core/async/spawn.h"
#include "app/core/lifecycle/app_lifecycle.h"
#include "app/core/logging/logger.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/domain/desktop_app_updates.h"

#include <QVBoxLayout>

#include <cmath>

namespace quil {

namespace {

using Phase = DesktopUpdatePhase;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("DesktopUpdatePage"), LoggerGroup::application);
    return instance;
}

// The stage line: what the updater is doing now, none when it is not busy.
std::optional<QString> stageText(const DesktopAppUpdates& updates) {
    // Available, ready, idle and error fall to the default and give no line, which hides the
    // label.
    switch (updates.phase()) {
    case Phase::downloading:
        if (updates.stage() == UpdateTransferStage::retrying) {
            return QStringLiteral("Повторяем загрузку…");
        }
        // Without a known progress the line carries no percentage. With one, 0.125 becomes 12.5 +
        // 0.5, floored to 13, and 0.996 already reads 100 while the download still runs. arg()
        // fills in %1; the last percent sign is printed.
        if (const auto progress = updates.progress()) {
            // Whole percent, halves up.
            const auto percent = static_cast<long>(std::floor(*progress * 100.0 + 0.5));
            return QStringLiteral("Загрузка · %1%").arg(percent);
        }
        return QStringLiteral("Загрузка…");
    case Phase::preparing:
        return updates.stage() == UpdateTransferStage::checking ? QStringLiteral("Проверяем обновление…")
                                                                 : QStringLiteral("Проверяем файл…");
    case Phase::installing:
        return QStringLiteral("Устанавливаем обновление…");
    default:
        return std::nullopt;
    }
}

// No label hides the button, as while downloading, when the cancel button stands alone. While
// preparing or installing the default label stays, but inputs() gives no action, so the button
// shows disabled.
std::optional<QString> actionLabel(Phase phase, UpdatePageUse use) {
    switch (phase) {
    case Phase::idle:
        return use == UpdatePageUse::required ? QStringLiteral("Повторить проверку")
                                              : QStringLiteral("Скачать и установить");
    case Phase::downloading:
        return std::nullopt;
    case Phase::ready:
        // Installing is the root command the updater shows; the user restarts the app after it,
        // so the button promises no restart.
        return QStringLiteral("Установить");
    case Phase::error:
        return QStringLiteral("Повторить загрузку");
    default:
        return QStringLiteral("Скачать и установить");
    }
}

// A "Повторить проверку" whose answer the page does not show: the updater's reports and the
// release policy change the page.
QCoro::Task<void> checkAgain(std::shared_ptr<DesktopAppUpdates> updates) {
    // The coroutine's own shared_ptr keeps the updater alive until the check ends, even if the
    // page closes first.
    co_await updates->check(UpdateCheckKind::manual);
}

}  // namespace

DesktopUpdatePage::DesktopUpdatePage(std::shared_ptr<DesktopAppUpdates> updates, UpdatePageUse use,
                                     std::shared_ptr<AppLifecycle> lifecycle, QWidget* parent)
    : QWidget(parent),
      m_updates(std::move(updates)),
      m_use(use),
      m_lifecycle(std::move(lifecycle)),
      m_view(new QuilUpdatePage(this)) {
    setObjectName(QStringLiteral("DesktopUpdatePage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    // A disposed updater (its cell is being replaced) tells nothing more; the page shows its last
    // state until it is handed the new one.
    if (!m_updates->isDisposed()) {
        m_updatesListening = m_updates->addListener([this] { changed(); });
    }
    // The lifecycle may be null; then leaving the front does not end the wish. With one, a
    // download that becomes ready behind another app finds no wish, and the page waits with
    // "Установить".
    if (m_lifecycle) {
        m_lifecycleListening = m_lifecycle->changes().listen([this](const AppLifecycleState& state) {
            if (state != AppLifecycleState::resumed) {
                forgetInstallWish();
            }
        });
    }
    rebuild();
}

DesktopUpdatePage::~DesktopUpdatePage() {
    forgetInstallWish();
}

QuilUpdatePageInputs DesktopUpdatePage::inputs() {
    const DesktopAppUpdates& updates = *m_updates;
    const Phase phase = updates.phase();
    const bool required = m_use == UpdatePageUse::required;
    QuilUpdatePageInputs inputs;
    inputs.version = updates.version().value_or(QString());
    inputs.notes = updates.notes();
    // The published release's notes stand in when the updater itself has none.
    if (inputs.notes.isEmpty()) {
        if (const auto release = updates.publishedRelease()) {
            inputs.notes = release->notes();
        }
    }
    inputs.canGoBack = !required;
    inputs.bytes = updates.bytes();
    inputs.stageText = stageText(updates);
    // The page's own failure goes before the updater's, in any phase, and stays until the next
    // act() clears it.
    if (m_localError) {
        inputs.errorText = m_localError;
    } else if (phase == Phase::error) {
        inputs.errorText = updateFailureMessage(updates.failureCode());
    }
    inputs.showProgress = phase == Phase::downloading || phase == Phase::preparing || phase == Phase::installing;
    // Preparing and installing show the bar too, but hand over no value, so it runs without one.
    if (phase == Phase::downloading) {
        inputs.progress = updates.progress();
    }
    inputs.actionLabel = actionLabel(phase, m_use);
    // An idle updater leaves the button live only on the required page, where it checks again. A
    // pending step (m_busy) turns it off in any phase, so a second press cannot start a second
    // step.
    const bool actionOff = m_busy || phase == Phase::preparing || phase == Phase::installing ||
                           (phase == Phase::idle && !required);
    if (!actionOff && phase == Phase::idle) {
        // Captures the updater and not the page: the check needs nothing from the page, and its
        // outcome comes back through changed().
        inputs.onAction = [updates = m_updates] { spawn(checkAgain(updates)); };
    } else if (!actionOff) {
        inputs.onAction = [this] { act(); };
    }
    if (phase == Phase::downloading) {
        inputs.onCancel = [this] { cancel(); };
    }
    // The notes page covers this one, and a download that finishes underneath must not install by
    // itself.
    inputs.onDetails = [this] { forgetInstallWish(); };
    return inputs;
}

void DesktopUpdatePage::rebuild() {
    m_view->setInputs(inputs());
}

void DesktopUpdatePage::act() {
    if (m_busy) {
        return;
    }
    // Set before rebuild(), so that inputs() sees it and the button is disabled before the updater
    // is asked. perform() clears it.
    m_busy = true;
    m_localError.reset();
    const Phase phase = m_updates->phase();
    // The user asked for the update: it installs as soon as it is ready.
    if (phase == Phase::available || phase == Phase::error) {
        // In the ready phase no wish is needed, because the press itself is the install.
        m_installWhenReady = true;
    }
    rebuild();
    spawn(perform(QPointer(this), m_updates));
}

// Static, with the page as a QPointer: a member coroutine would resume on a deleted `this` if the
// page closed during the await. `started` stays false when the step throws, so a refusal and an
// exception take the same path below.
QCoro::Task<void> DesktopUpdatePage::perform(QPointer<DesktopUpdatePage> self,
                                             std::shared_ptr<DesktopAppUpdates> updates) {
    bool started = false;
    try {
        started = co_await updates->performAction();
    } catch (...) {
        // The updater answers false rather than failing; a failure means the same here.
        logger().warning(QStringLiteral("the updater's step failed"), ErrorPtr::current());
    }
    if (!self) {
        co_return;
    }
    // Cleared before rebuild(), or inputs() would leave the button disabled.
    self->m_busy = false;
    if (!started) {
        // A step that did not start must leave no wish behind, or a later ready report would
        // install unasked.
        self->forgetInstallWish();
        self->m_localError = QString::fromUtf8(kStartFailed);
    }
    self->rebuild();
}

void DesktopUpdatePage::cancel() {
    // Dropped before the updater is asked, so a download that finishes in spite of the cancel, or
    // whose cancel fails, does not install by itself.
    forgetInstallWish();
    spawn(cancelDownload(QPointer(this), m_updates));
}

QCoro::Task<void> DesktopUpdatePage::cancelDownload(QPointer<DesktopUpdatePage> self,
                                                    std::shared_ptr<DesktopAppUpdates> updates) {
    bool cancelled = false;
    try {
        cancelled = co_await updates->cancelDownload();
    } catch (...) {
        logger().warning(QStringLiteral("cancelling the download failed"), ErrorPtr::current());
    }
    // A successful cancel draws nothing here; the view changes when the updater reports its new
    // phase to changed().
    if (self && !cancelled) {
        self->m_localError = QString::fromUtf8(kCancelFailed);
        self->rebuild();
    }
}

void DesktopUpdatePage::changed() {
    const Phase phase = m_updates->phase();
    if (phase == Phase::error || phase == Phase::idle) {
        forgetInstallWish();
    }
    if (m_installWhenReady && phase == Phase::ready) {
        // Spent at once, so a second ready report cannot queue a second install. From here only
        // the generation can stop the queued one: with wish 4 captured, leaving the front raises
        // m_wishGeneration to 5 and the callback does nothing.
        m_installWhenReady = false;
        const std::uint64_t wish = m_wishGeneration;
        // Installing restarts the app: only once the user has seen the ready page, and only if
        // it is still in front of them.
        RootNavigator::afterNextPaint(this, [this, wish] {
            // All of this is tested again because the page may have been hidden or covered, the
            // button pressed or the phase changed before the paint came.
            if (wish == m_wishGeneration && isVisible() && RootNavigator::isCurrent(this) && !m_busy &&
                m_updates->phase() == Phase::ready) {
                act();
            }
        });
    }
    // Puts the ready state on the view, which is what the queued install waits to see painted.
    rebuild();
}

void DesktopUpdatePage::forgetInstallWish() {
    m_installWhenReady = false;
    ++m_wishGeneration;
}

}  // namespace quil
