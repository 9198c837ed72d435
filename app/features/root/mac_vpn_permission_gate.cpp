/*
 * Shows either the wrapped child or a permission page in the same grid cell, as the controller's
 * permission demands. Timer ticks and returns to the foreground only ask the controller to check;
 * its notifications then lead to follow, the one place that swaps the two and adjusts the polling
 * interval. The presence of m_page records which side is showing.
 */
#include "app/features/root/mac_vpn_permission_gate.h"

#include "app/core/logging/logger.h"
#include "app/core/view/view_environment.h"
#include "app/features/root/mac_vpn_permission_page.h"
#include "app/quil/domain/mac_vpn_permission_controller.h"

#include <QApplication>
#include <QGridLayout>

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("MacVpnPermissionGate"));
    return instance;
}

// An update keeps the pages open, but onTick goes on checking during it, since only enabled stops
// the checks.
bool opens(MacVpnPermission permission) {
    return permission == MacVpnPermission::enabled || permission == MacVpnPermission::updating;
}

}  // namespace

MacVpnPermissionGate::MacVpnPermissionGate(std::shared_ptr<MacVpnPermissionController> controller, QWidget* child,
                                           std::shared_ptr<ViewEnvironment> environment, Scheduler& scheduler,
                                           HelperPlatform platform, QWidget* parent)
    : QWidget(parent),
      m_controller(std::move(controller)),
      m_child(child),
      m_environment(std::move(environment)),
      m_scheduler(scheduler),
      m_platform(std::move(platform)) {
    setObjectName(QStringLiteral("MacVpnPermissionGate"));
    auto* stack = new QGridLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(m_child, 0, 0);
    // Without a controller the gate stays open for good, and neither the environment nor the timer
    // is touched.
    if (!m_controller) {
        return;
    }
    m_resumed = m_environment->resumed();
    m_lifecycleConnection = connect(m_environment.get(), &ViewEnvironment::lifecycleChanged, this,
                                    [this](AppLifecycleState state) { onLifecycle(state); });
    m_poll = m_scheduler.periodic(m_pollInterval, [this] { onTick(); });
    m_listening = m_controller->addListener([this] { follow(); });
    // Settles the view from the permission the controller already holds; the check after it asks
    // for a fresh reading.
    follow();
    check();
}

MacVpnPermissionGate::~MacVpnPermissionGate() {
    // The timer's callback captures a bare this, so it is cancelled before the members go.
    m_poll.cancel();
    disconnect(m_lifecycleConnection);
}

bool MacVpnPermissionGate::isOpen() const {
    return !m_controller || opens(m_controller->permission());
}

MacVpnPermissionPage* MacVpnPermissionGate::page() const {
    return m_page.data();
}

void MacVpnPermissionGate::onLifecycle(AppLifecycleState state) {
    const bool wasResumed = m_resumed;
    m_resumed = state == AppLifecycleState::resumed;
    // Only a real return to the foreground checks at once; a repeated resumed signal leaves it to
    // the timer.
    if (m_resumed && !wasResumed) {
        check();
    }
}

void MacVpnPermissionGate::onTick() {
    if (m_resumed && m_controller->permission() != MacVpnPermission::enabled) {
        check();
    }
}

void MacVpnPermissionGate::check() {
    // A reading already under way is joined; a check never fails.
    (void)m_controller->check();
}

void MacVpnPermissionGate::followPollInterval() {
    const bool inUse = m_controller->permission() == MacVpnPermission::inUse;
    const Duration interval = inUse ? kInUsePollInterval : kPollInterval;
    // Without this return, every notification would restart the timer and push the next tick
    // further away.
    if (interval == m_pollInterval) {
        return;
    }
    if (inUse) {
        logger().info(QStringLiteral("the helper serves another app on this computer: checking every %1 s until it is free")
                          .arg(std::chrono::duration_cast<std::chrono::seconds>(interval).count()));
    }
    m_pollInterval = interval;
    // From the reading that changed it: the next one comes a whole interval later.
    m_poll = m_scheduler.periodic(interval, [this] { onTick(); });
}

// Runs on every notification, so it has to do nothing when the view already fits: open with no
// page, or closed with a page. Only the two mixed cases go on to swap.
void MacVpnPermissionGate::follow() {
    followPollInterval();
    const bool open = isOpen();
    if (open == m_page.isNull()) {
        return;
    }
    if (open) {
        logger().info(QStringLiteral("the helper is usable: the pages are open"));
        MacVpnPermissionPage* page = m_page.data();
        // Cleared first, so that a nested call to follow already finds the gate open and does not
        // take the page down twice.
        m_page = nullptr;
        layout()->removeWidget(page);
        page->hide();
        // The page may be the sender of what led here (its button).
        page->deleteLater();
        m_child->show();
        // Focus returns to the widget that had it before the page came. Failing that, the child
        // gets it only if this window is the active one.
        if (m_childFocus) {
            m_childFocus->setFocus(Qt::OtherFocusReason);
        } else if (window()->isActiveWindow()) {
            m_child->setFocus(Qt::OtherFocusReason);
        }
        m_childFocus = nullptr;
        return;
    }
    logger().info(QStringLiteral("the helper is not usable: the permission page covers the pages"));
    // Read before the child is hidden, because Qt takes the focus away from a widget that becomes
    // hidden. A focus outside the child is not remembered.
    const QWidget* focus = QApplication::focusWidget();
    m_childFocus = focus != nullptr && m_child->isAncestorOf(focus) ? const_cast<QWidget*>(focus) : nullptr;
    m_child->hide();
    // The gate is the page's parent, so Qt deletes a page still showing when the gate is
    // destroyed.
    m_page = new MacVpnPermissionPage(m_controller, m_environment, m_platform, this);
    // The cast holds because the constructor installs a QGridLayout. The child keeps its place in
    // the same cell while hidden.
    static_cast<QGridLayout*>(layout())->addWidget(m_page, 0, 0);
    m_page->show();
    m_page->raise();
}

}  // namespace quil
