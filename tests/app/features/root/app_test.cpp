/*
 * Builds the real App root over a container whose outside parts are replaced by fakes, and checks
 * the widget tree and how it follows its cells. AppTest supplies the lifecycle, updates, app
 * information, preferences and tray; AppHomeTest adds a controller and a console for the home. The
 * tests change a cell or invalidate it, then check that the gates, the navigator and the home stay
 * the same widgets while their inputs change. Since the overrides read members of the fixtures,
 * those members must be constructed before the container.
 */
#include "app/features/root/app.h"
#include "app/quil/ui/theme/quil_theme.h"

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
#include "app/quil/domain/black_box_controller.h"
#include "app/quil/quil_black_box_provider.h"
#include "app/quil/quil_providers.h"
#include "app/quil/ui/home/desktop_controls.h"
#include "app/quil/ui/home/home_detail_frame.h"
#include "app/quil/ui/home/layout/quick_action_tile.h"
#include "app/quil/ui/settings/quil_settings.h"
#include "app/quil/ui/settings/settings_action_tile.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_black_box_backend.h"
#include "tests/support/fake_black_box_push.h"
#include "tests/support/fake_black_box_store.h"
#include "tests/support/fake_desktop_app_updates.h"
#include "tests/support/quil_controller_harness.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFontInfo>
#include <QApplication>
#include <QLabel>
#include <QPointer>

namespace quil {
namespace {

// Fixture that owns the container and the fakes behind it. Each test makes its own App on the
// stack, so the App is destroyed before the container it reads from.
class AppTest : public ::testing::Test {
protected:
    // Derived fixtures pass their extra cells here, because the container takes its overrides at
    // construction. The call to overrides() runs while the members are still being initialised, so
    // it may use only those declared above m_container.
    explicit AppTest(std::vector<Override> cells = {}) : m_container({.overrides = overrides(std::move(cells))}) {}

    // The app information is loaded before the root view is built, as at start-up.
    void SetUp() override {
        // Both futures are finished here so that a test can make its App without waiting for
        // either.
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
        // No gate or more than one gives null, so a second home left in the tree fails the
        // callers' checks too.
        return gates.size() == 1 ? dynamic_cast<PersonalAccessGate*>(gates.front()) : nullptr;
    }

    std::shared_ptr<test::FakeAppLifecycle> m_lifecycle = std::make_shared<test::FakeAppLifecycle>();
    // What the updates cell gives at each build: the next of these, the last one staying.
    std::vector<std::shared_ptr<test::FakeDesktopAppUpdates>> m_updates{
        std::make_shared<test::FakeDesktopAppUpdates>()};
    // Number of times the updates cell has been built, which picks the entry for the next build.
    std::size_t m_updatesMade = 0;
    Container m_container;

private:
    // Adds the common fakes to the given cells. The updates override captures this and looks at
    // m_updates only when the cell is built, so a test may replace or extend the list before that.
    std::vector<Override> overrides(std::vector<Override> cells) {
        cells.push_back(appLifecycleProvider.overrideWithValue(m_lifecycle));
        cells.push_back(
            quilDesktopUpdatesProvider.overrideWith([this](CellRef) -> std::shared_ptr<DesktopAppUpdates> {
                // With two entries, builds one, two and three take indices 0, 1 and 1. The list
                // must not be empty, since size() - 1 would wrap round and the index would be out
                // of range.
                const std::size_t next = std::min(m_updatesMade++, m_updates.size() - 1);
                return m_updates[next];
            }));
        cells.push_back(appInfoProvider.overrideWithValue(info()));
        cells.push_back(sharedPreferencesProvider.overrideWithValue(std::make_shared<test::InMemoryKeyValueStore>()));
        // The cell holds null, so no real tray is made, yet a test can still ask whether the cell
        // exists.
        cells.push_back(systemTrayNotifierProvider.overrideWithValue(nullptr));
        return cells;
    }
};

// The product's parts the root reads for the home: the controller over a scripted gateway and a
// console over state-based fakes, made anew at each build of its cell.
struct HomeParts {
    // Declared outside AppTest so that it can be a base class constructed ahead of it. The
    // consoles are kept in build order, which lets a test tell the first from its replacement.
    test::QuilControllerHarness h;
    std::vector<std::shared_ptr<BlackBoxController>> consoles;

    // Runs after the AppTest base is gone, so the controller is disposed only once the container
    // has been destroyed.
    ~HomeParts() { h.controller->dispose(); }
};

// The order of the bases matters: HomeParts comes first, so the harness and the console list exist
// before the container and outlive it. The overrides capture this and use both.
class AppHomeTest : public HomeParts, public AppTest {
protected:
    AppHomeTest()
        : AppTest({quilControllerProvider.overrideWith([this](CellRef) { return h.controller; }),
                   quilBlackBoxProvider.overrideWith([this](CellRef) {
                       // A new console is made at each build and never reused, so invalidating the
                       // cell gives an object with another address.
                       consoles.push_back(std::make_shared<BlackBoxController>(
                           std::make_shared<test::FakeBlackBoxBackend>(), [] { return installedBuild(); },
                           std::make_shared<test::FakeBlackBoxStore>(), std::make_shared<test::FakeBlackBoxPush>()));
                       return consoles.back();
                   })}) {}

    static QCoro::Task<QString> installedBuild() { co_return QStringLiteral("1.2.3+45"); }
};

TEST_F(AppTest, TheGatesHoldTheNavigatorWithEveryPageAndDialog) {
    {
        // The inner scope destroys the App before the last check, which expects the global key to
        // let go of the navigator.
        App app(m_container);
        EXPECT_EQ(rootNavKey.navigator(), app.navigator());
        PersonalAccessGate* access = gate(app);
        ASSERT_NE(access, nullptr);
        EXPECT_EQ(app.navigator()->home(), access);
        EXPECT_EQ(access->mixedPort(), 24880);
        EXPECT_EQ(access->findChild<QWidget*>(QStringLiteral("QuilHome")), app.home());
        EXPECT_NE(dynamic_cast<HomeNetworkReminder*>(app.home()->parentWidget()), nullptr);
        // The text shows the version alone, without the build number 45 from info().
        EXPECT_EQ(app.home()->versionText(), QStringLiteral("Версия: 1.2.3"));
        // Every page under the root draws from the one theme.
        EXPECT_EQ(QFontInfo(app.home()->font()).family(), QStringLiteral("Manrope"));
        EXPECT_EQ(app.home()->palette().color(QPalette::Window), QColor::fromRgba(0xFF08090B));
        // The style sheet comes last, over the whole tree, and is in place once the root is made.
        EXPECT_EQ(qApp->styleSheet(), quilTheme().styleSheet());

        // Seen from a pushed page and from a dialog: navigator, permission gate, update gate.
        auto* page = new QLabel(QStringLiteral("guide"));
        app.navigator()->push(page, {QStringLiteral("/guide")});
        auto* dialog = new DialogView();
        app.navigator()->showDialog(dialog);
        // The page is a direct child of the navigator, but the dialog sits inside a wrapper, so
        // its parent is the widget to compare. From either one the same chain leads up through
        // both gates.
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
    // These pointers become null if their widgets are deleted, so they reveal a home that was
    // replaced even if a new one took its address.
    QPointer<QuilHome> home = app.home();
    QPointer<PersonalAccessGate> access = gate(app);
    auto* page = new QLabel(QStringLiteral("guide"));
    app.navigator()->push(page, {QStringLiteral("/guide")});

    // The port changes while the app is hidden, with a page over the home. The new value must
    // reach the existing gate without the home being rebuilt or the page being closed.
    m_lifecycle->set(AppLifecycleState::hidden);
    test::runTask(m_container.notifier(ConfigOptions::mixedPort)->update(2080));
    test::waitUntil([&]() { return access && access->mixedPort() == 2080; });
    m_lifecycle->set(AppLifecycleState::resumed);
    QCoreApplication::processEvents();

    EXPECT_EQ(gate(app), access.data());
    EXPECT_EQ(app.home(), home.data());
    ASSERT_FALSE(home.isNull()) << "the same widget, never made anew";
    EXPECT_EQ(app.navigator()->routeNames(), (QStringList{"/", "/guide"}));
    // The window is never shown here, so isVisible() would be false. isVisibleTo asks whether the
    // page would appear if the navigator did.
    EXPECT_TRUE(page->isVisibleTo(app.navigator()));
}

TEST_F(AppTest, TheUpdateGateFollowsTheUpdatesCell) {
    using State = test::FakeDesktopAppUpdates::State;
    // Set before the App is made, because its first build of the cell takes entry 0. That one
    // requires an update; entry 1, taken after the invalidation, does not.
    m_updates = {std::make_shared<test::FakeDesktopAppUpdates>(State{.requiresUpdate = true}),
                 std::make_shared<test::FakeDesktopAppUpdates>()};
    App app(m_container);
    RequiredUpdateGate* gate = app.updateGate();
    EXPECT_EQ(gate->updates(), m_updates[0]);
    ASSERT_NE(gate->requiredNavigator(), nullptr);
    // The normal tree is hidden, not destroyed, while the update is required, which is why the
    // same navigator can be found under it at the end.
    EXPECT_TRUE(gate->child()->isHidden());

    m_container.invalidate(quilDesktopUpdatesProvider);
    // Widgets released with deleteLater go only when this event is delivered, so the checks see
    // the tree after the cleanup.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(app.updateGate(), gate) << "the same gate";
    EXPECT_EQ(gate->updates(), m_updates[1]);
    EXPECT_EQ(gate->requiredNavigator(), nullptr);
    EXPECT_FALSE(gate->child()->isHidden());
    EXPECT_EQ(gate->child()->findChild<RootNavigator*>(), app.navigator());
}

TEST_F(AppHomeTest, TheHomeTakesTheCellsAndFollowsNewObjects) {
    App app(m_container);
    QuilHomeState* state = app.home()->state();
    ASSERT_NE(state, nullptr) << "the home runs over the controller of its cell";
    ASSERT_EQ(consoles.size(), 1u);
    EXPECT_EQ(state->inputs().controller, h.controller);
    EXPECT_EQ(state->inputs().desktopUpdates, m_updates[0]);
    EXPECT_TRUE(state->inputs().checkDesktopUpdate);
    EXPECT_EQ(state->inputs().blackBox, consoles[0]);
    EXPECT_EQ(state->inputs().appVersion, std::optional(QStringLiteral("1.2.3")));
    EXPECT_EQ(app.home()->versionText(), QStringLiteral("Версия: 1.2.3"));

    // A change inside the console is no new input; a console made anew is.
    int rebuilds = 0;
    // Counts how often the home state asks to be rebuilt. Opening the console leaves the count at
    // 0, and replacing the console raises it to 1.
    QObject::connect(state, &QuilHomeState::rebuild, [&rebuilds]() { ++rebuilds; });
    consoles[0]->requestOpen();
    EXPECT_EQ(rebuilds, 0);
    m_container.invalidate(quilBlackBoxProvider);
    ASSERT_EQ(consoles.size(), 2u);
    EXPECT_EQ(state->inputs().blackBox, consoles[1]);
    EXPECT_EQ(rebuilds, 1);

    // The first build took entry 0 and left the counter at 1. Without a second entry the clamp
    // would return entry 0 again, and the test could not see a change.
    m_updates.push_back(std::make_shared<test::FakeDesktopAppUpdates>());
    m_container.invalidate(quilDesktopUpdatesProvider);
    EXPECT_EQ(state->inputs().desktopUpdates, m_updates[1]);
    EXPECT_EQ(app.updateGate()->updates(), m_updates[1]);
    EXPECT_EQ(app.home()->state(), state) << "the same state throughout";
    EXPECT_EQ(state->inputs().controller, h.controller);
}

TEST_F(AppHomeTest, TheHomesControlsOpenTheirPages) {
    App app(m_container);
    QuilHome* home = app.home();
    for (QuickActionTile* tile : home->quickActions()) {
        EXPECT_TRUE(tile->isEnabled()) << tile->toolTip().toStdString();
    }
    ASSERT_TRUE(home->controls()->settingsEnabled());
    home->controls()->findChild<QAbstractButton*>(QString::fromLatin1(DesktopControls::kSettingsKey))->click();
    // Opening the page goes through queued work, so the routes are read only after the drain. The
    // same holds after each pop.
    test::FakeClock::drain();
    EXPECT_EQ(app.navigator()->routeNames(), (QStringList{"/", "/settings"}));
    auto* settings = qobject_cast<QuilSettings*>(app.navigator()->topPage());
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->blackBoxTile()->isEnabled()) << "the console's entry, with the console's controller";
    app.navigator()->pop();
    test::FakeClock::drain();
    // Closing the page must also clear this mark in the home's state, not just remove the route.
    EXPECT_FALSE(home->state()->pageOpen());

    // The first quick action leads to the speed page, which is shown inside the common detail
    // frame.
    home->quickActions()[0]->click();
    test::FakeClock::drain();
    EXPECT_EQ(app.navigator()->routeNames(), (QStringList{"/", "/speed"}));
    EXPECT_NE(qobject_cast<HomeDetailFrame*>(app.navigator()->topPage()), nullptr);
    app.navigator()->pop();
    test::FakeClock::drain();
}

}  // namespace
}  // namespace quil
