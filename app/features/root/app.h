#pragma once

#include "app/core/async/stream.h"
#include "app/quil/ui/home/quil_home_state.h"

#include <QWidget>

#include <memory>
#include <vector>

namespace quil {

class Container;
class DesktopAppUpdates;
class HomeNetworkReminder;
class MacVpnPermissionController;
class MacVpnPermissionGate;
class PersonalAccess;
class PersonalAccessGate;
class QuilController;
class QuilHome;
class QuilThemeInstallation;
class RequiredUpdateGate;
class RootNavigator;

// The root view: the window wrapper around the required-update gate (over the app's updates),
// which holds the helper permission gate, which holds the root navigator with every page and
// dialog. The navigator's home is the access gate around the home-network reminder around the
// home screen, made once for the run: when a cell they read changes (the mixed-proxy port, the app
// information, the access model, the controller, the app's updates, the support client, the
// support-report console) they are handed the new value and keep their state. The tray cell is listened to only to keep it
// alive. Registers its navigator as the root navigator and gives the application the product's
// theme while it lives.
class App final : public QWidget {
    Q_OBJECT
public:
    explicit App(Container& container, QWidget* parent = nullptr);
    ~App() override;

    RootNavigator* navigator() const { return m_navigator; }
    QuilHome* home() const { return m_home; }
    RequiredUpdateGate* updateGate() const { return m_updateGate; }
    MacVpnPermissionGate* permissionGate() const { return m_permissionGate; }

private:
    // The object of `quilDesktopUpdatesProvider`, none when the cell cannot be made.
    std::shared_ptr<DesktopAppUpdates> desktopUpdates();
    // The controller of `quilMacPermissionProvider`, none when the cell cannot be made.
    std::shared_ptr<MacVpnPermissionController> macPermission();
    struct AccessInputs {
        std::shared_ptr<PersonalAccess> model;
        std::shared_ptr<QuilController> controller;
    };
    AccessInputs accessInputs();
    // The home's inputs from the cells as they are now.
    QuilHomeInputs homeInputs();
    void updateInputs();

    Container& m_container;
    std::unique_ptr<QuilThemeInstallation> m_theme;
    RootNavigator* m_navigator;
    MacVpnPermissionGate* m_permissionGate;
    RequiredUpdateGate* m_updateGate;
    PersonalAccessGate* m_access;
    HomeNetworkReminder* m_reminder = nullptr;
    QuilHome* m_home;
    // What the home was last handed.
    QuilHomeInputs m_homeInputs;
    std::vector<Subscription> m_subscriptions;
};

}  // namespace quil
