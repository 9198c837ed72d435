#include "app/features/root/app.h"

#include "app/core/app_info/app_info.h"
#include "app/core/container/container.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/features/config_option/data/config_options.h"
#include "tests/support/in_memory_key_value_store.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/features/dialogs/dialog_view.h"
#include "app/features/root/home_network_reminder.h"
#include "app/features/root/mac_vpn_permission_gate.h"
#include "app/quil/ui/access/personal_access_gate.h"
#include "app/features/root/quil_home.h"
#include "app/features/root/required_update_gate.h"
#include "app/features/root/root_nav_key.h"
#include "app/features/root/root_navigator.h"
#include "app/features/tray/system_tray_notifier.h"
#include "app/quil/quil_providers.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_desktop_app_updates.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPointer>

namespace quil {
namespace {

class AppTest : public ::testing::Test {
protected:
    // The app information is loaded before the root view is built, as at start-up.
    void SetUp() override {
        test::runTask(m_container.future(appInfoProvider).task());
        test::waitReady(m_container.future(sharedPreferencesProvider));
    }

    AppInfoEntity info() const {
        AppInfoEntity entity;
        entity.name = QStringLiteral("Quil VPN");
        entity.version = QStringLiteral("1.2.3");
        entity.buildNumber = QStringLiteral("45");
        return entity;
    }

    // The home shown now (an old one may wait for its deferred deletion).
    PersonalAccessGate* gate(App& app) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const auto gates = app.findChildren<QWidget*>(QStringLiteral("PersonalAccessGate"));
        return gates.size() == 1 ? dynamic_cast<PersonalAccessGate*>(gates.front()) : nullptr;
    }

    std::shared_ptr<test::FakeAppLifecycle> m_lifecycle = std::make_shared<test::FakeAppLifecycle>();
    // What the updates cell gives at each build: the next of these, the last one staying.
    std::vector<std::shared_ptr<test::FakeDesktopAppUpdates>> m_updates{
        std::make_shared<test::FakeDesktopAppUpdates>()};
    std::size_t m_updatesMade = 0;
    Container m_container{{.overrides = {appLifecycleProvider.overrideWithValue(m_lifecycle),
                                         quilDesktopUpdatesProvider.overrideWith(
                                             [this](CellRef) -> std::shared_ptr<DesktopAppUpdates> {
                                                 const std::size_t next = std::min(m_updatesMade++, m_updates.size() - 1);
                                                 return m_updates[next];
                                             }),
                                         appInfoProvider.overrideWithValue(info()),
                                         sharedPreferencesProvider.overrideWithValue(
                                             std::make_shared<test::InMemoryKeyValueStore>()),
                                         systemTrayNotifierProvider.overrideWithValue(nullptr)}}};
};

TEST_F(AppTest, TheGatesHoldTheNavigatorWithEveryPageAndDialog) {
    {
        App app(m_container);
        EXPECT_EQ(rootNavKey.navigator(), app.navigator());
        PersonalAccessGate* access = gate(app);
        ASSERT_NE(access, nullptr);
        EXPECT_EQ(app.navigator()->home(), access);
        EXPECT_EQ(access->mixedPort(), 24880);
        EXPECT_EQ(access->findChild<QWidget*>(QStringLiteral("QuilHome")), app.home());
        EXPECT_NE(dynamic_cast<HomeNetworkReminder*>(app.home()->parentWidget()), nullptr);
        EXPECT_EQ(app.home()->versionText(), QStringLiteral("Версия: 1.2.3"));
        // Every page under the root draws from the one theme.
        EXPECT_EQ(QFontInfo(app.home()->font()).family(), QStringLiteral("Manrope"));
        EXPECT_EQ(app.home()->palette().color(QPalette::Window), QColor::fromRgba(0xFF08090B));

        // Seen from a pushed page and from a dialog: navigator, permission gate, update gate.
        auto* page = new QLabel(QStringLiteral("guide"));
        app.navigator()->push(page, {QStringLiteral("/guide")});
        auto* dialog = new DialogView();
        app.navigator()->showDialog(dialog);
        for (QWidget* shown : {static_cast<QWidget*>(page), dialog->parentWidget()}) {
            ASSERT_EQ(shown->parentWidget(), app.navigator());
            QWidget* permission = app.navigator()->parentWidget();
            EXPECT_NE(dynamic_cast<MacVpnPermissionGate*>(permission), nullptr);
            EXPECT_NE(dynamic_cast<RequiredUpdateGate*>(permission->parentWidget()), nullptr);
        }
        dialog->finish();
        // The tray is kept alive by the root view.
        EXPECT_TRUE(m_container.exists(systemTrayNotifierProvider));
    }
    EXPECT_EQ(rootNavKey.navigator(), nullptr);
}

TEST_F(AppTest, TheHomeIsMadeOnceAndTakesNewInputs) {
    App app(m_container);
    QPointer<QuilHome> home = app.home();
    QPointer<PersonalAccessGate> access = gate(app);
    auto* page = new QLabel(QStringLiteral("guide"));
    app.navigator()->push(page, {QStringLiteral("/guide")});

    m_lifecycle->set(AppLifecycleState::hidden);
    test::runTask(m_container.notifier(ConfigOptions::mixedPort)->update(2080));
    test::waitUntil([&]() { return access && access->mixedPort() == 2080; });
    m_lifecycle->set(AppLifecycleState::resumed);
    QCoreApplication::processEvents();

    EXPECT_EQ(gate(app), access.data());
    EXPECT_EQ(app.home(), home.data());
    ASSERT_FALSE(home.isNull()) << "the same widget, never made anew";
    EXPECT_EQ(app.navigator()->routeNames(), (QStringList{"/", "/guide"}));
    EXPECT_TRUE(page->isVisibleTo(app.navigator()));
}

TEST_F(AppTest, TheUpdateGateFollowsTheUpdatesCell) {
    using State = test::FakeDesktopAppUpdates::State;
    m_updates = {std::make_shared<test::FakeDesktopAppUpdates>(State{.requiresUpdate = true}),
                 std::make_shared<test::FakeDesktopAppUpdates>()};
    App app(m_container);
    RequiredUpdateGate* gate = app.updateGate();
    EXPECT_EQ(gate->updates(), m_updates[0]);
    ASSERT_NE(gate->requiredNavigator(), nullptr);
    EXPECT_TRUE(gate->child()->isHidden());

    m_container.invalidate(quilDesktopUpdatesProvider);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(app.updateGate(), gate) << "the same gate";
    EXPECT_EQ(gate->updates(), m_updates[1]);
    EXPECT_EQ(gate->requiredNavigator(), nullptr);
    EXPECT_FALSE(gate->child()->isHidden());
    EXPECT_EQ(gate->child()->findChild<RootNavigator*>(), app.navigator());
}

}  // namespace
}  // namespace quil
