#include "app/features/root/app.h"

#include "app/core/app_info/app_info.h"
#include "app/core/container/container.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/features/config_option/data/config_options.h"
#include "tests/support/in_memory_key_value_store.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/features/root/mac_vpn_permission_gate.h"
#include "app/features/root/personal_access_gate.h"
#include "app/features/root/quil_home.h"
#include "app/features/root/required_update_gate.h"
#include "app/features/root/root_nav_key.h"
#include "app/features/root/root_navigator.h"
#include "app/features/tray/system_tray_notifier.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_app_lifecycle.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>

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
    Container m_container{{.overrides = {appLifecycleProvider.overrideWithValue(m_lifecycle),
                                         appInfoProvider.overrideWithValue(info()),
                                         sharedPreferencesProvider.overrideWithValue(
                                             std::make_shared<test::InMemoryKeyValueStore>()),
                                         systemTrayNotifierProvider.overrideWithValue(nullptr)}}};
};

TEST_F(AppTest, ComposesTheGatesAroundTheHomeAndRegistersTheNavigator) {
    {
        App app(m_container);
        EXPECT_EQ(rootNavKey.navigator(), app.navigator());
        PersonalAccessGate* access = gate(app);
        ASSERT_NE(access, nullptr);
        EXPECT_EQ(access->mixedPort(), 24880);
        // Every page sits inside the update gate, which holds the permission gate.
        auto* permission = dynamic_cast<MacVpnPermissionGate*>(access->parentWidget());
        ASSERT_NE(permission, nullptr);
        EXPECT_NE(dynamic_cast<RequiredUpdateGate*>(permission->parentWidget()), nullptr);
        auto* home = dynamic_cast<QuilHome*>(access->findChild<QWidget*>(QStringLiteral("QuilHome")));
        ASSERT_NE(home, nullptr);
        EXPECT_EQ(home->versionText(), QStringLiteral("1.2.3"));
        // The tray is kept alive by the root view.
        EXPECT_TRUE(m_container.exists(systemTrayNotifierProvider));
    }
    EXPECT_EQ(rootNavKey.navigator(), nullptr);
}

TEST_F(AppTest, RebuildsTheHomeWhenAWatchedCellChanges) {
    App app(m_container);
    const int first = app.buildCount();
    m_lifecycle->set(AppLifecycleState::hidden);
    test::waitUntil([&]() { return app.buildCount() == first + 1; });

    test::runTask(m_container.notifier(ConfigOptions::mixedPort)->update(2080));
    test::waitUntil([&]() { return app.buildCount() == first + 2; });
    PersonalAccessGate* access = gate(app);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->mixedPort(), 2080);
}

TEST_F(AppTest, PagesPushOverTheHomeAndSurviveARebuild) {
    App app(m_container);
    auto* page = new QLabel(QStringLiteral("guide"));
    app.navigator()->push(page);
    EXPECT_EQ(app.navigator()->pageCount(), 2);
    test::runTask(m_container.notifier(ConfigOptions::mixedPort)->update(2081));
    test::waitUntil([&]() { return gate(app) != nullptr && gate(app)->mixedPort() == 2081; });
    EXPECT_EQ(app.navigator()->pageCount(), 2);
    EXPECT_TRUE(page->isVisibleTo(app.navigator()));
    app.navigator()->pop();
    app.navigator()->pop();
    EXPECT_EQ(app.navigator()->pageCount(), 1);
}

}  // namespace
}  // namespace quil
