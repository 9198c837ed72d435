/*
 * Starts the tray cell in a Container with substitutes for the tray platform, clipboard,
 * preferences and native host, and checks what the tray shows and what its menu items do. A test
 * calls make first and then asks for the cell, for which startTray is the short way. A click is
 * played by choosing the id of a key from the last published menu, and a drain of the fake clock
 * lets the queued action run. The last test leaves the container out and checks how NativeTrayPort
 * describes a menu to the native host and in which order it updates the tray.
 */
#include "app/features/tray/system_tray_notifier.h"

#include "app/core/container/container.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/platform/native_messenger.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/core/utils/clipboard_provider.h"
#include "app/features/root/root_nav_key.h"
#include "app/features/root/window_wrapper.h"
#include "app/features/tray/native_tray_port.h"
#include "app/features/window/window_notifier.h"
#include "app/quil/data/native_public_ip_source.h"
#include "app/quil/domain/public_ip_controller.h"
#include "app/quil/quil_providers.h"
#include "app/quil/tray/quil_desktop_tray.h"
#include "app/quil/ui/guide/app_guide.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_clipboard.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/fake_tray_platform.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/quil_controller_harness.h"
#include "tests/support/scripted_public_ip_source.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLabel>
#include <QTimeZone>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeClock;

const QString kChannel = QString::fromLatin1(NativePublicIpSource::kChannel);

class SystemTrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The host must have a reply ready for these calls. The test that copies an address
        // replaces the null for "direct" with a real one.
        m_native.answer(kChannel, QStringLiteral("menu"), nullptr);
        m_native.answer(kChannel, QStringLiteral("direct"), nullptr);
        m_native.answer(kChannel, QStringLiteral("cancel"), nullptr);
        m_harness.seed();
    }

    void TearDown() override {
        // rootNavKey outlives the test, but a navigator attached to it was a local of the test
        // body and is already destroyed here, so the key must not keep its pointer.
        rootNavKey.attach(nullptr);
        m_container.reset();
        // Lookups the disposal cancelled end on the event loop.
        FakeClock::drain();
    }

    Container& make() {
        // The overrides hold this and pointers to members of the fixture, so the container must
        // never outlive the fixture. TearDown ends it while all of them still exist.
        std::vector<Override> overrides{
            sharedPreferencesProvider.overrideWithValue(m_store),
            appLifecycleProvider.overrideWithValue(std::shared_ptr<AppLifecycle>(m_lifecycle)),
            quilControllerProvider.overrideWith([this](CellRef) { return m_harness.controller; }),
            trayPlatformProvider.overrideWithValue(&m_tray),
            nativeMessengerProvider.overrideWithValue(static_cast<BinaryMessenger*>(&m_native)),
            clipboardProvider.overrideWithValue(std::shared_ptr<Clipboard>(m_clipboard)),
            windowNotifierProvider.overrideWith([](CellRef ref) {
                // The window is a real widget, but its surroundings are fixed: one display of
                // known size, and a quit that does nothing, so the test process goes on.
                return makeWindowNotifierOn(ref, WindowNotifier::Platform{
                                                     .displays = [] { return std::vector<QRect>{QRect(0, 0, 1920, 1040)}; },
                                                     .quit = [] {},
                                                     .holdFirstFrame = false,
                                                 });
            }),
            systemTrayNotifierProvider.overrideWith([this](CellRef ref) {
                // Read when the tray cell is built, so a test has to set the flag before it starts
                // the tray.
                if (m_appGuide) {
                    return makeSystemTrayWith(ref, &guidePageOf);
                }
                // Counts the pages built, which shows a second page even if it were never pushed.
                return makeSystemTrayWith(ref, [this](CellRef) -> QWidget* {
                    ++m_guidePages;
                    return new QLabel(QStringLiteral("guide"));
                });
            }),
        };
        m_container = std::make_unique<Container>(ContainerOptions{.overrides = std::move(overrides), .scheduler = &m_harness.clock});
        // The preferences come from a future. Waiting here lets the cells read them at once later
        // on. awaitStore uses m_container, so the member has to be set before this call.
        test::runTask(awaitStore());
        return *m_container;
    }

    QCoro::Task<void> awaitStore() { co_await m_container->future(sharedPreferencesProvider); }

    // The tray cell's run, to its end.
    std::shared_ptr<SystemTrayNotifier> startTray() {
        // Asking for the future starts the cell. If the cell fails, waitReady throws, so the tests
        // that expect a failure take the future themselves.
        auto future = m_container->future(systemTrayNotifierProvider);
        FakeClock::drain();
        return test::waitReady(future);
    }

    std::shared_ptr<WindowNotifier> window() {
        auto future = m_container->future(windowNotifierProvider);
        return test::waitReady(future);
    }

    int idOf(const QString& key) const {
        // The search goes through the menu published last, so the tray must have started. The id
        // -1 means that no item has the key.
        for (const TrayMenuItem& item : m_tray.lastMenu()) {
            if (item.key == key) {
                return item.id;
            }
        }
        return -1;
    }

    // Declared first, and so destroyed last, because the native host and the container both use
    // the clock inside it.
    test::QuilControllerHarness m_harness;
    std::shared_ptr<test::InMemoryKeyValueStore> m_store = std::make_shared<test::InMemoryKeyValueStore>();
    std::shared_ptr<test::FakeAppLifecycle> m_lifecycle = std::make_shared<test::FakeAppLifecycle>();
    std::shared_ptr<test::FakeClipboard> m_clipboard = std::make_shared<test::FakeClipboard>();
    test::FakeNativeHost m_native{m_harness.clock};
    test::FakeTrayPlatform m_tray;
    int m_guidePages = 0;
    // The app's own guide page in place of the counted one.
    bool m_appGuide = false;
    std::unique_ptr<Container> m_container;
};

TEST_F(SystemTrayTest, StartsWithTheIconTheMenuAndTheHostsMap) {
    make();
    auto tray = startTray();
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(m_tray.icon, QStringLiteral(":/assets/quil/tray.png"));
    // Exactly one menu: the start gathers its state before it publishes and does not publish once
    // for each part.
    ASSERT_EQ(m_tray.menus.size(), 1u);
    EXPECT_EQ(m_tray.toolTips.back(), QStringLiteral("Quilmar · VPN отключён · ") + m_harness.transportMode().name());
    const auto menus = m_native.calls(kChannel, QStringLiteral("menu"));
    ASSERT_EQ(menus.size(), 1u);
    const Json& map = menus.back().arguments;
    // The map has to carry the id of the item in the published menu, since that is what links the
    // host's entry to it.
    EXPECT_EQ(map["status"]["id"], idOf("status"));
    EXPECT_EQ(map["status"]["label"], "VPN отключён");
    EXPECT_EQ(map["status"]["emphasized"], false);
    EXPECT_EQ(map["current"]["emphasized"], false);
    // There is no VPN reading while disconnected, so the entry has no expiry and cannot be chosen.
    EXPECT_TRUE(map["ip:vpn"]["expires"].is_null());
    EXPECT_EQ(map["ip:vpn"]["enabled"], false);
    EXPECT_FALSE(map.contains("toggle"));
    EXPECT_EQ(m_tray.listeners.size(), 1u);
}

TEST_F(SystemTrayTest, WithoutATrayTheCellHoldsTheErrorAndTheWindowIsShown) {
    m_tray.failIcon = true;
    make();
    auto shown = window();
    // Hidden first, so that the visible window below can only come from the handling of the failed
    // tray.
    test::runTask(shown->hide());
    auto future = m_container->future(systemTrayNotifierProvider);
    EXPECT_ANY_THROW(test::waitReady(future));
    EXPECT_TRUE(m_container->read(systemTrayNotifierProvider).hasError());
    EXPECT_TRUE(shown->window()->isVisible());
    // The icon comes before the menu, and its failure stops the start there.
    EXPECT_TRUE(m_tray.menus.empty());

    // Closing the window does not hide it then; removing the icon at exit does nothing harmful.
    WindowWrapper wrapper(*m_container, new QLabel(QStringLiteral("home")));
    // Without a tray, closing the window is a request to quit. The held connect keeps the
    // controller busy, so the quit is refused and the window stays; with the controller idle the
    // close would go on to the quit.
    m_harness.gateway->connectScript.enqueueHold();
    auto connecting = test::startTask(m_harness.controller->toggle());
    FakeClock::drain();
    shown->window()->close();
    FakeClock::drain();
    EXPECT_TRUE(shown->window()->isVisible());
    // Lets the suspended connect finish before the fixture that it uses is torn down.
    m_harness.gateway->connectScript.releaseNext(unit);
    test::waitReady(connecting);
}

TEST_F(SystemTrayTest, AFailedFirstMenuFailsTheCellAndIsPublishedAtTheNextChange) {
    m_tray.failMenu = true;
    make();
    auto future = m_container->future(systemTrayNotifierProvider);
    EXPECT_ANY_THROW(test::waitReady(future));
    m_tray.failMenu = false;
    // Picks whichever of the two modes is not the present one. Selecting the present mode again
    // would be no change, and the test needs one to set off another menu.
    m_harness.select(m_harness.transportMode().id() == QuilLogicalModes::smartId ? QuilLogicalModes::dynamicId
                                                                                 : QuilLogicalModes::smartId);
    FakeClock::drain();
    EXPECT_FALSE(m_tray.menus.empty()) << "the tray stays in place and tries again";
}

TEST_F(SystemTrayTest, EventsReachTheTrayAndAnUnknownIdIsIgnored) {
    make();
    startTray();
    m_tray.pressPrimary();
    FakeClock::drain();
    EXPECT_EQ(m_tray.popUps, 1);
    m_tray.pressSecondary();
    FakeClock::drain();
    // Both buttons open the menu, so the count grows with each press.
    EXPECT_EQ(m_tray.popUps, 2);

    const auto selected = m_harness.controller->selectedId();
    m_tray.choose(99999);
    FakeClock::drain();
    // An id that matched a mode item by mistake would show up here as another selection.
    EXPECT_EQ(m_harness.controller->selectedId(), selected);

    auto shown = window();
    test::runTask(shown->hide());
    m_tray.choose(idOf("show"));
    FakeClock::drain();
    EXPECT_TRUE(shown->window()->isVisible());
}

TEST_F(SystemTrayTest, AFailedActionIsLoggedAndShowsTheWindow) {
    make();
    startTray();
    auto shown = window();
    test::runTask(shown->hide());
    m_clipboard->failWrites = true;
    // A fresh address to copy.
    m_native.forget(kChannel, QStringLiteral("direct"));
    m_native.answer(kChannel, QStringLiteral("direct"), "203.0.113.7");
    // The start already asked for the address and got null. Invalidating before the refresh
    // discards that reading, so the item has an address and its action gets as far as the failing
    // clipboard.
    m_container->read(systemTrayNotifierProvider).requireValue()->addresses()->invalidate();
    test::settle(m_container->read(systemTrayNotifierProvider).requireValue()->addresses()->refresh().task());
    FakeClock::drain();

    // Capturing starts only now, so lines logged while the tray was starting cannot satisfy the
    // check.
    test::LogCapture log;
    m_tray.choose(idOf("ip:direct"));
    FakeClock::drain();
    EXPECT_TRUE(log.contains(QStringLiteral("Quilmar: tray action failed")));
    EXPECT_TRUE(shown->window()->isVisible());
}

TEST_F(SystemTrayTest, TheGuideTwiceOpensOnePage) {
    make();
    startTray();
    RootNavigator navigator(nullptr, &m_harness.clock);
    navigator.setHome(new QLabel(QStringLiteral("home")));
    rootNavKey.attach(&navigator);
    m_tray.choose(idOf("guide"));
    FakeClock::drain();
    m_tray.choose(idOf("guide"));
    FakeClock::drain();
    EXPECT_EQ(m_guidePages, 1);
    // The home and one guide. The second click neither builds a page nor pushes one.
    EXPECT_EQ(navigator.pageCount(), 2);
    EXPECT_TRUE(window()->window()->isVisible());

    navigator.pop();
    // Lets the tray take note that its page is closed before the next click asks for the guide
    // again.
    FakeClock::drain();
    m_tray.choose(idOf("guide"));
    FakeClock::drain();
    EXPECT_EQ(m_guidePages, 2) << "once closed, the guide opens again";
}

TEST_F(SystemTrayTest, TheTraysGuideIsTheDesktopGuide) {
    m_appGuide = true;
    make();
    startTray();
    RootNavigator navigator(nullptr, &m_harness.clock);
    navigator.setHome(new QLabel(QStringLiteral("home")));
    rootNavKey.attach(&navigator);
    m_tray.choose(idOf("guide"));
    FakeClock::drain();
    auto* guide = dynamic_cast<AppGuide*>(navigator.topPage());
    ASSERT_NE(guide, nullptr);
    EXPECT_TRUE(guide->desktop());
    EXPECT_EQ(guide->chapters(), AppGuide::chaptersFor(true, false));
    // The tray opens the guide under the route name that the guide itself defines, so code that
    // looks for the guide by its name finds it here too.
    EXPECT_EQ(navigator.routeNames().last(), QString::fromLatin1(AppGuide::kRouteName));
}

TEST_F(SystemTrayTest, QuitThroughTheTrayDisconnectsAndRemovesTheIcon) {
    m_harness.connect();
    make();
    auto tray = startTray();
    m_tray.choose(idOf("quit"));
    // Quitting first stops the tunnel and then removes the icon, which takes several steps, so the
    // test waits for the last of them and does not count on a single drain.
    test::waitUntil([this] { return m_tray.destroys == 1; });
    EXPECT_EQ(m_harness.controller->state(), TunnelState::disconnected);
    // The notifier may have dropped its tray or kept it in a disposed state. Either one means that
    // it is no longer in use.
    EXPECT_TRUE(tray->tray() == nullptr || tray->tray()->disposed());
}

// A reading taken at 12:00:00.250 local time expires 30 s later, in ms since the epoch.
TEST(NativeTrayPortTest, ReportsExpiryEmphasisAndOnlyTheKeysItShould) {
    FakeClock clock;
    test::FakeNativeHost native(clock);
    test::FakeTrayPlatform platform;
    auto source = std::make_shared<test::ScriptedPublicIpSource>();
    auto addresses = std::make_shared<PublicIpController>(source, clock);
    // The odd 250 ms show that the expiry keeps its milliseconds: 12:00:00.250 plus 30 s has to
    // give 12:00:30.250, where rounding to seconds would lose a quarter of a second.
    const QDateTime noon(QDate(2026, 12, 17), QTime(12, 0, 0, 250), QTimeZone::systemTimeZone());
    // Set before the refresh, because the reading takes its time from this clock.
    clock.setWallTime(WallTime(std::chrono::milliseconds(noon.toMSecsSinceEpoch())));
    addresses->routeChanged(true, QStringLiteral("route"), false);
    (void)addresses->refresh();
    source->direct.back().complete(QStringLiteral("203.0.113.7"));
    FakeClock::drain();
    // The failed lookup leaves the VPN reading without a time, which is why its expiry is null
    // further down.
    source->vpn.back().fail(ErrorPtr::make(StateError(QStringLiteral("no tunnel here"))));
    FakeClock::drain();
    // The expiry check means nothing without a direct reading, so the test stops here if there is
    // none.
    ASSERT_EQ(addresses->directValue().status(), PublicIpStatus::available);

    NativeTrayPort port(addresses, platform, native, clock);
    TrayMenu menu{TrayMenuItem::make(QStringLiteral("status"), TrayMenuItemType::normal, QStringLiteral("VPN подключён")),
                  TrayMenuItem::make(QStringLiteral("ip:vpn"), TrayMenuItemType::normal, QStringLiteral("Через VPN: Определяем…")),
                  TrayMenuItem::make(QStringLiteral("ip:direct"), TrayMenuItemType::normal, QStringLiteral("Напрямую: 203.0.113.7")),
                  TrayMenuItem::separator(),
                  TrayMenuItem::make(QStringLiteral("quit"), TrayMenuItemType::normal, QStringLiteral("Выйти"))};
    // Index 1 is "ip:vpn". The host is told the opposite of this flag, as "enabled".
    menu[1].disabled = true;
    const Json map = port.menuMap(menu, true);
    EXPECT_EQ(map["ip:direct"]["expires"], noon.addSecs(30).toMSecsSinceEpoch());
    EXPECT_TRUE(map["ip:vpn"]["expires"].is_null()) << "a reading without a time";
    EXPECT_EQ(map["ip:vpn"]["enabled"], false);
    EXPECT_EQ(map["ip:direct"]["enabled"], true);
    EXPECT_EQ(map["status"]["emphasized"], true);
    EXPECT_FALSE(map.contains("current"));
    EXPECT_FALSE(map.contains("quit"));
    // Of the five items only "status", "ip:vpn" and "ip:direct" are reported; the separator and
    // "quit" are left out.
    EXPECT_EQ(map.size(), 3u);

    // The steps go in order, and a refused "menu" call stops the later ones.
    native.fail(kChannel, QStringLiteral("menu"), PlatformException(QStringLiteral("FAILED"), QStringLiteral("no")));
    // The host is called first, then come the tooltip and the menu. The refusal therefore leaves
    // both lists empty, and the tray does not show a state that the host never got.
    EXPECT_ANY_THROW(test::settle(port.update(menu, QStringLiteral("tip"), true)));
    EXPECT_TRUE(platform.toolTips.empty());
    EXPECT_TRUE(platform.menus.empty());
    // Takes the scripted refusal away, so that the next call meets the null answer.
    native.forget(kChannel, QStringLiteral("menu"));
    native.answer(kChannel, QStringLiteral("menu"), nullptr);
    test::settle(port.update(menu, QStringLiteral("tip"), true));
    EXPECT_EQ(platform.toolTips, std::vector<QString>{QStringLiteral("tip")});
    // The published menu is the full one with all five items, not the shorter selection that the
    // host receives.
    EXPECT_EQ(port.lastMenu(), menu);
    // No container owns the controller in this test, so it is ended by hand while the clock it was
    // given still exists.
    addresses->dispose();
}

}  // namespace
}  // namespace quil
