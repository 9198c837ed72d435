#pragma once

#include "app/core/async/stream.h"
#include "app/core/lifecycle/app_lifecycle.h"
#include "app/core/time/clock.h"
#include "app/features/root/helper_platform.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace quil {

class MacVpnPermissionController;
class MacVpnPermissionPage;
class ViewEnvironment;

// Keeps the navigator beneath it, with every page and dialog, out of reach until the tunnel
// helper is usable: while the permission is neither `enabled` nor `updating` the child is hidden
// (kept in the tree, so the pages keep their state, but neither laid out, painted nor focusable)
// and MacVpnPermissionPage lies on top. One gate lives as long as the root.
//
// With a controller it reads the permission once at once, then every 2 s on the scheduler while
// the app is resumed and the permission is not `enabled` (so an update of the registration is
// followed), and at once on every return to resumed: approving the helper in the system and
// coming back opens the gate without any action in the app. While the helper serves another app
// (`inUse`) it reads every 15 s instead: that lasts as long as the other app runs, and each
// reading is a connection the helper checks and refuses. Without a controller it only shows its
// child and never reads.
class MacVpnPermissionGate final : public QWidget {
    Q_OBJECT
public:
    static constexpr Duration kPollInterval = std::chrono::seconds(2);
    static constexpr Duration kInUsePollInterval = std::chrono::seconds(15);

    // `environment` gives the lifecycle and drives the page's spinners; `scheduler` runs the
    // poll timer. Both must outlive the gate. `platform` decides what the page asks of the user.
    MacVpnPermissionGate(std::shared_ptr<MacVpnPermissionController> controller, QWidget* child,
                         std::shared_ptr<ViewEnvironment> environment, Scheduler& scheduler, HelperPlatform platform,
                         QWidget* parent = nullptr);
    ~MacVpnPermissionGate() override;

    // The pages are usable: no controller, or the permission is `enabled` or `updating`.
    bool isOpen() const;
    bool resumed() const { return m_resumed; }
    QWidget* child() const { return m_child; }
    // The permission page while the gate is closed, else null.
    MacVpnPermissionPage* page() const;

private:
    void onLifecycle(AppLifecycleState state);
    void onTick();
    void follow();
    void followPollInterval();
    void check();

    std::shared_ptr<MacVpnPermissionController> m_controller;
    QWidget* m_child;
    std::shared_ptr<ViewEnvironment> m_environment;
    Scheduler& m_scheduler;
    HelperPlatform m_platform;
    bool m_resumed = true;
    QPointer<MacVpnPermissionPage> m_page;
    // What had the focus beneath when the gate closed.
    QPointer<QWidget> m_childFocus;
    Duration m_pollInterval = kPollInterval;
    Timer m_poll;
    Subscription m_listening;
    QMetaObject::Connection m_lifecycleConnection;
};

}  // namespace quil
