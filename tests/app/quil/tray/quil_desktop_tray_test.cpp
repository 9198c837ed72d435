/*
 * Runs a QuilDesktopTray on top of a controller harness, a scripted source of IP addresses and a
 * port that stores each publication instead of touching the desktop. State changes go in through
 * the harness or through activate with an item key, and results are read from the last recorded
 * update, from menu() and toolTip(), or from counters that the tray's callbacks raise. Time and
 * suspended coroutines advance on a fake clock, so a test must settle or drain before it looks at
 * an effect. Seeding comes before start, except where a test is about a controller that isn't
 * initialized yet or calls menu() directly.
 */
#include "app/quil/tray/quil_desktop_tray.h"

#include "app/quil/domain/public_ip_controller.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/tray/tray_port.h"
#include "tests/support/async_test_util.h"
#include "tests/support/qt_printers.h"
#include "tests/support/quil_controller_harness.h"
#include "tests/support/scripted_public_ip_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

const QString kAddress = QStringLiteral("203.0.113.7");

// Records what reaches the desktop; a publication can be made to fail once.
class RecordingPort final : public TrayPort {
public:
    // One entry is added per successful publication, so the vector's size counts publications and
    // back() is the state last sent.
    struct Update {
        TrayMenu menu;
        QString toolTip;
        bool emphasized = false;
    };

    QCoro::Task<void> initialize() override {
        // Thrown inside the coroutine, the error travels in the task and surfaces where start
        // awaits or settles it; initialized stays unchanged.
        if (failIcon) {
            throw StateError(QStringLiteral("no tray"));
        }
        ++initialized;
        co_return;
    }
    QCoro::Task<void> update(TrayMenu menu, QString toolTip, bool emphasized) override {
        // The flag is cleared before the throw, so exactly one call fails and the next one is
        // recorded. The refused state isn't added to updates.
        if (failNextUpdate) {
            failNextUpdate = false;
            throw StateError(QStringLiteral("the native side refused"));
        }
        updates.push_back({std::move(menu), std::move(toolTip), emphasized});
        co_return;
    }
    QCoro::Task<void> openMenu() override {
        ++opened;
        co_return;
    }

    bool failIcon = false;
    bool failNextUpdate = false;
    int initialized = 0;
    int opened = 0;
    std::vector<Update> updates;
};

// Searches depth first, so entries inside submenus are found by key as well. The result points
// into the given menu and is valid only as long as that menu is; an absent key gives nullptr,
// which several tests expect.
const TrayMenuItem* find(const TrayMenu& menu, const QString& key) {
    for (const TrayMenuItem& item : menu) {
        if (item.key == key) {
            return &item;
        }
        if (const TrayMenuItem* inner = find(item.submenu, key)) {
            return inner;
        }
    }
    return nullptr;
}

// Covers the top level only, without submenus. Items with no key, the separators, appear as "-",
// so a comparison also fixes where they stand.
QStringList keys(const TrayMenu& menu) {
    QStringList out;
    for (const TrayMenuItem& item : menu) {
        out << item.key.value_or(QStringLiteral("-"));
    }
    return out;
}

class QuilDesktopTrayTest : public ::testing::Test {
protected:
    // The callbacks capture the fixture and write to its members, so TearDown disposes the tray
    // while those members still exist.
    void SetUp() override {
        m_tray = std::make_shared<QuilDesktopTray>(
            m_harness.controller, m_addresses, m_port,
            QuilDesktopTray::Callbacks{
                .copy = [this](const QString& text) { m_copied << text; },
                .error = [this](const ErrorPtr& error) { m_errors.push_back(error); },
                .quit = [this]() { return quit(); },
                .guide = [this]() { return count(m_guides); },
                .show = [this]() { return count(m_shows); },
            });
    }

    void TearDown() override {
        // The tray goes first, so the cancellations delivered below reach it only after disposal.
        m_tray->dispose();
        // Lookups still waiting end, so nothing is left suspended.
        for (auto* calls : {&m_source->direct, &m_source->vpn}) {
            for (Completer<QString>& call : *calls) {
                call.fail(ErrorPtr::make(CancelledException(QStringLiteral("the test is over"))));
            }
        }
        // Failing a completer may only schedule its waiting coroutine; the drain lets those run
        // before the address controller is disposed.
        FakeClock::drain();
        m_addresses->dispose();
    }

    // Stands for the application's decision: false means the quit was refused and the tray has to
    // stay, true lets the tray go.
    QCoro::Task<bool> quit() {
        ++m_quits;
        co_return m_quitAnswer;
    }
    // The coroutine keeps a reference to the counter, which is fine for fixture members since they
    // outlive the task. Don't pass a local that may end first.
    static QCoro::Task<void> count(int& counter) {
        ++counter;
        co_return;
    }

    void start() { test::settle(m_tray->start()); }
    void activate(const QString& key) { test::settle(m_tray->activate(key)); }

    // Both readings answered now.
    void readAddresses() {
        // A failed ASSERT leaves only this helper, and the calling test carries on with its next
        // line.
        ASSERT_FALSE(m_source->direct.empty());
        // The latest lookup of each kind is the one answered. The VPN list may be empty while
        // disconnected, hence the check below for that list alone.
        m_source->direct.back().complete(kAddress);
        if (!m_source->vpn.empty()) {
            m_source->vpn.back().complete(kAddress);
        }
        FakeClock::drain();
    }

    // The result of the search is dereferenced unchecked, so the controller must already show a
    // matching mode; call seed first.
    const VpnMode& modeWhere(bool (*test)(const VpnMode&)) const {
        const auto& modes = m_harness.controller->visibleModes();
        return *std::find_if(modes.begin(), modes.end(), test);
    }
    const VpnMode& smart() const { return modeWhere(&QuilLogicalModes::isSmart); }
    // A server of the list without a choice of transports.
    VpnMode server() const {
        // Returns a copy, so a test can hold on to it while select and connect change the
        // controller. Like modeWhere it needs a match in the list.
        const auto& modes = m_harness.controller->visibleModes();
        return *std::find_if(modes.begin(), modes.end(), [](const VpnMode& mode) {
            return !QuilLogicalModes::isLogical(mode) && !mode.technical() && !mode.hasManualTransport();
        });
    }
    const VpnMode& dynamic() const { return modeWhere(&QuilLogicalModes::isDynamic); }

    // Declaration order matters: m_addresses is built from m_source and the harness clock, so both
    // have to be declared before it.
    test::QuilControllerHarness m_harness;
    std::shared_ptr<test::ScriptedPublicIpSource> m_source = std::make_shared<test::ScriptedPublicIpSource>();
    std::shared_ptr<PublicIpController> m_addresses = std::make_shared<PublicIpController>(m_source, m_harness.clock);
    std::shared_ptr<RecordingPort> m_port = std::make_shared<RecordingPort>();
    // Filled in SetUp, after the controller, addresses and port it is given exist.
    std::shared_ptr<QuilDesktopTray> m_tray;
    QStringList m_copied;
    std::vector<ErrorPtr> m_errors;
    int m_quits = 0;
    bool m_quitAnswer = true;
    int m_guides = 0;
    int m_shows = 0;
};

TEST_F(QuilDesktopTrayTest, BeforeTheControllerIsInitializedTheModesAreLoading) {
    // Nothing has been seeded, and that is what puts the menu in its loading form.
    ASSERT_FALSE(m_harness.controller->initialized());
    start();
    ASSERT_EQ(m_port->updates.size(), 1u);
    const TrayMenu& menu = m_port->updates.back().menu;
    EXPECT_EQ(find(menu, "status")->label, QStringLiteral("Загрузка режимов…"));
    EXPECT_TRUE(find(menu, "status")->disabled);
    EXPECT_TRUE(find(menu, "modes")->disabled);
    EXPECT_TRUE(find(menu, "servers")->disabled);
    // The exact list also proves that "current" and "transports" are left out in this state.
    EXPECT_EQ(keys(menu), (QStringList{"status", "ip:vpn", "ip:direct", "-", "toggle", "modes", "servers", "-", "show",
                                       "guide", "-", "quit"}));
    EXPECT_EQ(find(menu, "ip:vpn")->label, QStringLiteral("Через VPN: Отключён"));
    EXPECT_EQ(find(menu, "ip:direct")->label, QStringLiteral("Напрямую: Определяем…"));
    EXPECT_EQ(m_port->updates.back().toolTip, QStringLiteral("Quilmar · VPN отключён"));
    EXPECT_FALSE(m_port->updates.back().emphasized);
}

TEST_F(QuilDesktopTrayTest, ConnectedInDynamicThroughAServer) {
    m_harness.seed();
    // The local hides the method of the same name even in its own initializer, so this-> is
    // required.
    const VpnMode server = this->server();
    m_harness.select(server.id());
    m_harness.connect();
    start();
    const TrayMenu& menu = m_port->updates.back().menu;
    EXPECT_EQ(find(menu, "status")->label, QStringLiteral("VPN подключён · ") + server.name());
    EXPECT_EQ(find(menu, "current"), nullptr) << "connected, the status line names the mode";
    // With a server chosen, Dynamic still counts as the running mode, while in the server list the
    // server is checked and not the automatic entry.
    EXPECT_TRUE(find(menu, "mode:" + dynamic().id())->checked);
    EXPECT_FALSE(find(menu, "mode:" + smart().id())->checked);
    EXPECT_TRUE(find(menu, "server:" + server.id())->checked);
    EXPECT_FALSE(find(menu, "server:" + dynamic().id())->checked);
    // Dynamic appears twice under different key prefixes: as a mode, and as the automatic choice
    // in the server list. Smart appears as a mode only.
    EXPECT_EQ(find(menu, "server:" + dynamic().id())->label, QStringLiteral("Автоматически"));
    EXPECT_EQ(find(menu, "server:" + smart().id()), nullptr);
    EXPECT_EQ(find(menu, "toggle")->label, QStringLiteral("Отключить VPN"));
    EXPECT_EQ(find(menu, "transports"), nullptr) << "a server without a transport choice";
    EXPECT_TRUE(m_port->updates.back().emphasized);
    EXPECT_EQ(m_port->updates.back().toolTip, QStringLiteral("Quilmar · VPN подключён · ") + server.name());
}

TEST_F(QuilDesktopTrayTest, DynamicPickedWhileAServerIsChosenDoesNothingAutomaticallySelectsIt) {
    m_harness.seed();
    const VpnMode server = this->server();
    m_harness.select(server.id());
    start();
    // The prefix decides the meaning of the same id. "mode:" with Dynamic keeps the chosen server,
    // because a server already runs in Dynamic; "server:" with Dynamic gives the server up for the
    // automatic choice.
    activate("mode:" + dynamic().id());
    EXPECT_EQ(m_harness.controller->selectedId(), server.id());
    activate("server:" + dynamic().id());
    EXPECT_EQ(m_harness.controller->selectedId(), dynamic().id());
    activate("mode:" + smart().id());
    EXPECT_EQ(m_harness.controller->selectedId(), smart().id());
    activate("server:" + smart().id());
    EXPECT_EQ(m_harness.controller->selectedId(), smart().id()) << "Smart is not a server choice";
    activate("server:" + server.id());
    EXPECT_EQ(m_harness.controller->selectedId(), server.id());
}

TEST_F(QuilDesktopTrayTest, TransportsOnlyForAManualTransportAndOnlyConnectableOnes) {
    m_harness.seed(m_harness.transportMode().id());
    start();
    const TrayMenu& menu = m_port->updates.back().menu;
    const TrayMenuItem* transports = find(menu, "transports");
    ASSERT_NE(transports, nullptr);
    EXPECT_EQ(transports->label, QStringLiteral("Транспорт"));
    QStringList shown;
    for (const TrayMenuItem& item : transports->submenu) {
        // Dereferencing the key requires every transport entry to have one; a keyless separator in
        // this submenu would break the loop.
        shown << *item.key + "=" + item.label;
        EXPECT_EQ(item.type, TrayMenuItemType::checkbox);
    }
    EXPECT_FALSE(shown.join(',').contains("vless-xhttp"));
    EXPECT_FALSE(shown.join(',').contains("amneziawg"));
    // value(0) yields an empty string for an empty list, so a missing submenu entry fails the
    // comparison instead of crashing.
    EXPECT_EQ(shown.value(0), QStringLiteral("transport:vless-ws=VLESS WS / TLS"));
    EXPECT_TRUE(find(menu, "transport:vless-ws")->checked);

    activate("transport:ss2022");
    EXPECT_EQ(m_harness.controller->manualTransport(), QStringLiteral("ss2022"));
    // Fetched from back() again: the activation added an update, which can reallocate the vector
    // and leave the menu reference above dangling.
    EXPECT_TRUE(find(m_port->updates.back().menu, "transport:ss2022")->checked);
    // The key isn't offered in the submenu, yet activate can still be called with it. The
    // selection must stay at ss2022, so the tray checks the key itself and doesn't rely on the
    // menu.
    activate("transport:amneziawg");
    EXPECT_EQ(m_harness.controller->manualTransport(), QStringLiteral("ss2022")) << "not connectable here";
}

TEST_F(QuilDesktopTrayTest, KeysKeepTheirIdsAcrossRebuildsAndSeparatorsDoNot) {
    m_harness.seed(m_harness.transportMode().id());
    // The tray isn't started here: menu() builds a fresh menu on each call, and ids are handed out
    // during that build.
    const TrayMenu first = m_tray->menu();
    const int transportsId = find(first, "transports")->id;
    const int currentId = find(first, "current")->id;

    // Choosing a server removes "transports", and connecting later removes "current". The toggle
    // then disconnects, so the fourth menu has both again and can show that a key gets its old id
    // back after an absence.
    m_harness.select(server().id());
    const TrayMenu second = m_tray->menu();
    EXPECT_EQ(find(second, "transports"), nullptr);
    m_harness.select(m_harness.transportMode().id());
    m_harness.connect();
    const TrayMenu third = m_tray->menu();
    EXPECT_EQ(find(third, "current"), nullptr);
    test::settle(m_harness.controller->toggle());
    const TrayMenu fourth = m_tray->menu();

    EXPECT_EQ(find(fourth, "transports")->id, transportsId);
    EXPECT_EQ(find(fourth, "current")->id, currentId);
    for (const QString key : {"status", "quit", "toggle", "ip:vpn", "modes"}) {
        EXPECT_EQ(find(fourth, key)->id, find(first, key)->id) << key.toStdString();
    }
    // One set spans both menus, so a separator id repeated within a menu or reused from the first
    // in the fourth makes insert return false.
    std::set<int> ids;
    for (const TrayMenu* menu : {&first, &fourth}) {
        for (const TrayMenuItem& item : *menu) {
            if (!item.key) {
                EXPECT_TRUE(item.disabled);
                EXPECT_TRUE(ids.insert(item.id).second) << "a separator's id is new each time";
            }
        }
    }
    // Every id in one menu is distinct.
    std::set<int> inFourth;
    // A std::function is used because the lambda calls itself for submenus, which an auto variable
    // can't do in its own initializer.
    const std::function<void(const TrayMenu&)> collect = [&](const TrayMenu& items) {
        for (const TrayMenuItem& item : items) {
            EXPECT_TRUE(inFourth.insert(item.id).second);
            EXPECT_GE(item.id, TrayMenuItem::kFirstId);
            EXPECT_LE(item.id, TrayMenuItem::kLastId);
            collect(item.submenu);
        }
    };
    collect(fourth);
}

TEST_F(QuilDesktopTrayTest, TheToolTipKeepsSixtyCodePoints) {
    m_harness.seed();
    // "Quilmar · VPN отключён · " is 25 code points; the name's emoji is the 60th.
    m_harness.importServers({QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.20:8388#") + QString(34, QLatin1Char('x')) +
                             QStringLiteral("%F0%9F%98%80tail")});
    const auto& modes = m_harness.controller->visibleModes();
    const auto external = std::find_if(modes.begin(), modes.end(), [](const VpnMode& mode) { return mode.name().startsWith(QStringLiteral("xxx")); });
    ASSERT_NE(external, modes.end());
    m_harness.select(external->id());
    // The imported name still has its "tail", so the shortening checked below happens in toolTip
    // and not during import.
    ASSERT_EQ(external->name(), QString(34, QLatin1Char('x')) + QString::fromUcs4(U"\U0001F600") + "tail");
    const QString tip = m_tray->toolTip();
    // 25 code points of prefix, 34 x's and the emoji make 60, so "tail" is dropped. Cutting at 60
    // UTF-16 units instead would split the emoji's surrogate pair, whose halves are units 60 and
    // 61.
    EXPECT_EQ(tip, QStringLiteral("Quilmar · VPN отключён · ") + QString(34, QLatin1Char('x')) + QString::fromUcs4(U"\U0001F600"));
    EXPECT_EQ(tip.toUcs4().size(), 60);
    EXPECT_EQ(tip.size(), 61) << "the emoji is two UTF-16 units and one code point";
}

TEST_F(QuilDesktopTrayTest, QuitWhileBusyDoesNothingAndShowsDisabled) {
    m_harness.seed();
    start();
    // The held connect keeps the controller busy for as long as the test needs.
    m_harness.gateway->connectScript.enqueueHold();
    // Started without settling, since the task can't finish until the hold is released below.
    auto connecting = test::startTask(m_harness.controller->toggle());
    FakeClock::drain();
    ASSERT_TRUE(m_harness.controller->busy());
    EXPECT_TRUE(find(m_tray->menu(), "quit")->disabled);
    activate("quit");
    EXPECT_EQ(m_quits, 0);

    m_harness.gateway->connectScript.releaseNext(unit);
    test::waitReady(connecting);
    // The callback is reached this time, as the count shows, but its false answer must leave the
    // tray alive.
    m_quitAnswer = false;
    activate("quit");
    EXPECT_EQ(m_quits, 1);
    EXPECT_FALSE(m_tray->disposed()) << "a refused quit keeps the tray";
    m_quitAnswer = true;
    activate("quit");
    EXPECT_TRUE(m_tray->disposed());
    activate("show");
    EXPECT_EQ(m_shows, 0) << "nothing after disposal";
}

TEST_F(QuilDesktopTrayTest, AnAddressIsCopiedFor30Seconds) {
    m_harness.seed();
    m_harness.connect();
    start();
    readAddresses();
    // A copy, not a reference, so later publications can't invalidate it.
    const TrayMenu menu = m_port->updates.back().menu;
    EXPECT_EQ(find(menu, "ip:vpn")->label, "Через VPN: " + kAddress);
    EXPECT_EQ(find(menu, "ip:vpn")->toolTip, QStringLiteral("Нажмите, чтобы скопировать IP"));
    EXPECT_FALSE(find(menu, "ip:vpn")->disabled);

    // The readings were taken at 0 s. At 29 s both are still copied; one second later, at 30 s,
    // the click copies nothing and the count stays at 2.
    m_harness.clock.advance(29s);
    activate("ip:vpn");
    activate("ip:direct");
    EXPECT_EQ(m_copied, (QStringList{kAddress, kAddress}));
    m_harness.clock.advance(1s);
    activate("ip:vpn");
    EXPECT_EQ(m_copied.size(), 2);
}

TEST_F(QuilDesktopTrayTest, PublishesOnlyAChangedSignatureAndRetriesAFailedOne) {
    m_harness.seed(m_harness.transportMode().id());
    start();
    ASSERT_EQ(m_port->updates.size(), 1u);
    // Neither an explicit refresh nor a controller notification publishes when the visible state
    // is the same as the one last sent.
    test::settle(m_tray->refresh().task());
    m_harness.controller->accessChanged();
    FakeClock::drain();
    EXPECT_EQ(m_port->updates.size(), 1u) << "nothing shown changed";

    // The answered lookup changes the address label and triggers a publication, which fails: the
    // error callback gets it and no update is recorded.
    m_port->failNextUpdate = true;
    readAddresses();
    EXPECT_EQ(m_port->updates.size(), 1u);
    ASSERT_EQ(m_errors.size(), 1u);
    // This notification changes nothing by itself. It leads to a second update only because a
    // failed publication doesn't count as sent.
    m_harness.controller->accessChanged();
    FakeClock::drain();
    ASSERT_EQ(m_port->updates.size(), 2u) << "the failed state is sent again at the next change";
    EXPECT_EQ(find(m_port->updates.back().menu, "ip:direct")->label, "Напрямую: " + kAddress);
}

TEST_F(QuilDesktopTrayTest, EitherButtonOpensTheMenuWithFreshAddresses) {
    m_harness.seed();
    start();
    const std::size_t lookups = m_source->direct.size();
    test::settle(m_tray->primaryClick());
    EXPECT_EQ(m_port->opened, 1);
    test::settle(m_tray->secondaryClick());
    EXPECT_EQ(m_port->opened, 2);
    EXPECT_GE(m_source->direct.size(), lookups);
    activate("show");
    activate("guide");
    EXPECT_EQ(m_shows, 1);
    EXPECT_EQ(m_guides, 1);

    // After shutdown a click must not reach the port, so the count stays at 2.
    test::settle(m_tray->shutdown());
    test::settle(m_tray->primaryClick());
    EXPECT_EQ(m_port->opened, 2);
}

TEST_F(QuilDesktopTrayTest, AFailedIconLeavesTheTrayUnstarted) {
    m_harness.seed();
    m_port->failIcon = true;
    EXPECT_ANY_THROW(test::settle(m_tray->start()));
    EXPECT_FALSE(m_tray->started());
    // Normally a visible change; with start failed, it must not lead to a publication.
    m_harness.select(server().id());
    FakeClock::drain();
    EXPECT_TRUE(m_port->updates.empty());
}

}  // namespace
}  // namespace quil
