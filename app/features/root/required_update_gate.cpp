/*
 * Swaps a child widget for a nested navigator holding the required update page, and back, as the
 * requirement comes and goes. Notifications lead to follow(), which compares the requirement with
 * whether `m_navigator` is set; that pointer is the record of the gate being shut. Both widgets
 * share one grid cell and trade visibility.
 */
#include "app/features/root/required_update_gate.h"

#include "app/core/logging/logger.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/domain/desktop_app_updates.h"
#include "app/quil/ui/update/desktop_update_page.h"

#include <QApplication>
#include <QGridLayout>

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("RequiredUpdateGate"));
    return instance;
}

// `Qt::StrongFocus` contains the tab bit and passes, `Qt::ClickFocus` does not. isVisible() is
// also false below a hidden parent.
bool takesTabFocus(const QWidget* widget) {
    return (widget->focusPolicy() & Qt::TabFocus) != 0 && widget->isEnabled() && widget->isVisible();
}

}  // namespace

RequiredUpdateGate::RequiredUpdateGate(std::shared_ptr<DesktopAppUpdates> updates, QWidget* child,
                                       std::shared_ptr<AppLifecycle> lifecycle, Scheduler* scheduler,
                                       QWidget* parent)
    : QWidget(parent), m_child(child), m_lifecycle(std::move(lifecycle)), m_scheduler(scheduler) {
    setObjectName(QStringLiteral("RequiredUpdateGate"));
    auto* stack = new QGridLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(m_child, 0, 0);
    setUpdates(std::move(updates));
}

RequiredUpdateGate::~RequiredUpdateGate() = default;

void RequiredUpdateGate::setUpdates(std::shared_ptr<DesktopAppUpdates> updates) {
    if (updates == m_updates) {
        return;
    }
    m_listening.cancel();
    // The page over the previous object would drive an updater that is gone.
    close();
    m_updates = std::move(updates);
    if (m_updates && !m_updates->isDisposed()) {
        m_listening = m_updates->addListener([this] { follow(); });
    }
    // A requirement that already stands may bring no notification, so it is read here once.
    follow();
}

void RequiredUpdateGate::follow() {
    const bool required = m_updates && m_updates->requiresUpdate();
    // Equal means the gate already matches: a second notification while the requirement stands
    // gives true == true and builds no second page.
    if (required == !m_navigator.isNull()) {
        return;
    }
    if (!required) {
        close();
        return;
    }
    logger().info(QStringLiteral("the installed build is no longer supported: the app waits for an update"));
    // Read before hide(), which takes the focus from the child. isAncestorOf() is false for the
    // child itself; close() then falls back to it.
    const QWidget* focus = QApplication::focusWidget();
    m_childFocus = focus != nullptr && m_child->isAncestorOf(focus) ? const_cast<QWidget*>(focus) : nullptr;
    m_child->hide();
    m_navigator = new RootNavigator(this, m_scheduler);
    m_navigator->setObjectName(QString::fromLatin1(kNavigatorName));
    m_navigator->setHome(new DesktopUpdatePage(m_updates, UpdatePageUse::required, m_lifecycle),
                         {QString::fromLatin1(DesktopUpdatePage::kRouteName), BackBehaviour::stay});
    static_cast<QGridLayout*>(layout())->addWidget(m_navigator, 0, 0);
    m_navigator->show();
    m_navigator->raise();
    m_navigator->topPage()->setFocus(Qt::OtherFocusReason);
}

void RequiredUpdateGate::close() {
    if (m_navigator.isNull()) {
        return;
    }
    logger().info(QStringLiteral("the update requirement lifted"));
    // The page may be on the stack (its button led here): the navigator goes once this turn ends.
    RootNavigator* navigator = m_navigator.data();
    // Cleared by hand: the QPointer would stay set until the deferred deletion, and follow() would
    // take the gate for shut.
    m_navigator = nullptr;
    layout()->removeWidget(navigator);
    navigator->hide();
    navigator->deleteLater();
    m_child->show();
    if (m_childFocus) {
        m_childFocus->setFocus(Qt::OtherFocusReason);
    } else {
        m_child->setFocus(Qt::OtherFocusReason);
    }
    m_childFocus = nullptr;
}

bool RequiredUpdateGate::focusNextPrevChild(bool next) {
    if (m_navigator.isNull()) {
        return QWidget::focusNextPrevChild(next);
    }
    QWidget* const start = QApplication::focusWidget() != nullptr && m_navigator->isAncestorOf(QApplication::focusWidget())
                               ? QApplication::focusWidget()
                               : m_navigator.data();
    QWidget* candidate = start;
    // The focus chain is a ring through the whole window: widgets outside the navigator are
    // stepped over, and the walk ends back at `start`.
    do {
        candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
        if (m_navigator->isAncestorOf(candidate) && takesTabFocus(candidate)) {
            candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    } while (candidate != start);
    // True even when no control was found, so the key counts as handled and the focus stays here.
    return true;
}

}  // namespace quil
