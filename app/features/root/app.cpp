#include "app/features/root/app.h"

#include "app/core/app_info/app_info.h"
#include "app/core/container/container.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/logging/logger.h"
#include "app/core/view/view_environment.h"
#include "app/features/config_option/data/config_options.h"
#include "app/features/root/helper_platform.h"
#include "app/features/root/home_network_reminder.h"
#include "app/features/root/mac_vpn_permission_gate.h"
#include "app/features/root/quil_home.h"
#include "app/features/root/required_update_gate.h"
#include "app/features/root/root_nav_key.h"
#include "app/features/root/root_navigator.h"
#include "app/features/root/window_wrapper.h"
#include "app/features/tray/system_tray_notifier.h"
#include "app/quil/quil_black_box_provider.h"
#include "app/quil/quil_diagnostics_provider.h"
#include "app/quil/quil_providers.h"
#include "app/quil/ui/access/personal_access_gate.h"
#include "app/quil/ui/theme/quil_theme_installation.h"

#include <QLocale>
#include <QVBoxLayout>

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("App"));
    return instance;
}

bool sameObjects(const QuilHomeInputs& a, const QuilHomeInputs& b) {
    return a.controller == b.controller && a.quality == b.quality && a.desktopUpdates == b.desktopUpdates &&
           a.appVersion == b.appVersion && a.diagnostics == b.diagnostics && a.blackBox == b.blackBox &&
           a.access == b.access;
}

}  // namespace

App::App(Container& container, QWidget* parent)
    : QWidget(parent),
      m_container(container),
      m_theme(std::make_unique<QuilThemeInstallation>(quilTheme(), QuilThemeInstallation::StyleSheet::later)),
      m_navigator(new RootNavigator(nullptr, &container.scheduler())),
      m_permissionGate(nullptr),
      m_updateGate(nullptr),
      m_access(nullptr),
      m_home(nullptr) {
    setObjectName(QStringLiteral("App"));
    // The root was made before the theme: it takes the theme's font and palette itself, and
    // everything under it inherits them.
    setFont(m_theme->theme().defaultFont());
    setPalette(m_theme->theme().palette());
    setAutoFillBackground(true);
    m_navigator->setLocale(QLocale(QLocale::Russian));
    const QuilHomeInputs home = homeInputs();
    m_homeInputs = home;
    m_home = new QuilHome(home, QuilHome::servicesFrom(container));
    m_home->setOpeners(m_home->stateOpeners());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_permissionGate = new MacVpnPermissionGate(macPermission(), m_navigator, container.read(viewEnvironmentProvider),
                                                container.scheduler(), container.read(helperPlatformProvider));
    m_updateGate = new RequiredUpdateGate(desktopUpdates(), m_permissionGate, container.read(appLifecycleProvider),
                                          &container.scheduler());
    layout->addWidget(new WindowWrapper(container, m_updateGate));
    const AccessInputs access = accessInputs();
    m_reminder = new HomeNetworkReminder(m_home, access.controller, HomeNetworkServices::from(container));
    m_access = new PersonalAccessGate(PersonalAccessGateServices::from(container), access.model, m_reminder,
                                      access.controller, container.read(ConfigOptions::mixedPort));
    m_navigator->setHome(m_access);
    rootNavKey.attach(m_navigator);

    m_subscriptions.push_back(container.listen(systemTrayNotifierProvider, [](const auto*, const auto&) {}));
    m_subscriptions.push_back(container.listen(ConfigOptions::mixedPort, [this](const auto*, const auto&) { updateInputs(); }));
    m_subscriptions.push_back(container.listen(appInfoProvider, [this](const auto*, const auto&) { updateInputs(); }));
    if (m_updateGate->updates()) {
        // A new updates object (the cell made again) reaches the same gate and the home.
        m_subscriptions.push_back(container.listen(quilDesktopUpdatesProvider, [this](const auto*, const auto& next) {
            m_updateGate->setUpdates(next);
            updateInputs();
        }));
    }
    // The console's cell also speaks on each change of the console itself: only a new object is
    // news to the home.
    if (home.blackBox) {
        m_subscriptions.push_back(container.listen(quilBlackBoxProvider, [this](const auto* previous, const auto& next) {
            if (previous == nullptr || *previous != next) {
                updateInputs();
            }
        }));
    }
    if (home.diagnostics) {
        m_subscriptions.push_back(
            container.listen(quilDiagnosticsProvider, [this](const auto*, const auto&) { updateInputs(); }));
    }
    if (access.model) {
        // A new model or controller (the cell made again) reaches the same gate.
        m_subscriptions.push_back(
            container.listen(quilPersonalAccessProvider, [this](const auto*, const auto&) { updateInputs(); }));
        m_subscriptions.push_back(
            container.listen(quilControllerProvider, [this](const auto*, const auto&) { updateInputs(); }));
    }
    updateInputs();
    // Nothing is shown yet: the sheet styles the finished tree once (see QuilThemeInstallation).
    m_theme->applyStyleSheet();
}

App::~App() {
    if (rootNavKey.navigator() == m_navigator) {
        rootNavKey.attach(nullptr);
    }
}

std::shared_ptr<DesktopAppUpdates> App::desktopUpdates() {
    try {
        return m_container.read(quilDesktopUpdatesProvider);
    } catch (const AppError&) {
        // Only without a native side (a host that installs none): then nothing is required.
        logger().warning(QStringLiteral("the app's updates are unavailable"), ErrorPtr::current());
        return nullptr;
    }
}

std::shared_ptr<MacVpnPermissionController> App::macPermission() {
    try {
        return m_container.read(quilMacPermissionProvider);
    } catch (const AppError&) {
        // Only without a native side (a host that installs none): the gate then shows its child.
        logger().warning(QStringLiteral("the helper permission is unavailable"), ErrorPtr::current());
        return nullptr;
    }
}

App::AccessInputs App::accessInputs() {
    try {
        return {m_container.read(quilPersonalAccessProvider), m_container.read(quilControllerProvider)};
    } catch (const AppError&) {
        // Only without a native side (a host that installs none): the gate then shows its child.
        logger().warning(QStringLiteral("the access model is unavailable"), ErrorPtr::current());
        return {};
    }
}

QuilHomeInputs App::homeInputs() {
    QuilHomeInputs inputs = QuilHome::inputsFrom(m_container);
    const auto info = m_container.read(appInfoProvider);
    if (info.hasValue()) {
        inputs.appVersion = info.requireValue().version;
    }
    return inputs;
}

void App::updateInputs() {
    QuilHomeInputs home = homeInputs();
    // The controller's cell speaks on every change of the connection: the home hears of new
    // objects only.
    if (!sameObjects(home, m_homeInputs)) {
        m_homeInputs = home;
        m_home->setInputs(std::move(home));
    }
    const AccessInputs access = accessInputs();
    m_access->setInputs(access.model, access.controller, m_container.read(ConfigOptions::mixedPort));
    m_reminder->setController(access.controller);
}

}  // namespace quil
