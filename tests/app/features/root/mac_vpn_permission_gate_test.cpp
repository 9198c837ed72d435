/*
 * Checks the gate that covers the app's pages until the VPN helper may be used. The tests script
 * the native side's answers, build a controller and a gate over them, and then drive a fake clock
 * and the app's lifecycle, so polling is measured in exact steps. An answer travels through the
 * method channel and the controller to the gate, which shows either the permission page or its
 * child, the navigator. Two tests run the host's helper handler, the others a fake host. The
 * script has to stand before the gate is made, because making it starts the first reading.
 */
#include "app/features/root/mac_vpn_permission_gate.h"

#include "app/core/platform/method_channel.h"
#include "app/features/dialogs/dialog_view.h"
#include "app/features/root/mac_settings_guide.h"
#include "app/features/root/mac_vpn_permission_page.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/domain/mac_vpn_permission_controller.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "host/helper_channel_handler.h"
#include "host/native_host.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clipboard.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_helper.h"
#include "tests/support/view_test_environment.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cstring>
#include <filesystem>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const QString kChannel = QString::fromLatin1(NativeMacVpnPermission::kChannel);
const Json kEnabled = {{"installed", true}, {"approved", true}, {"status", 1}};
// Not approved, and yet the gate opens on this answer: the updating flag outweighs the missing
// approval and the status 0 that it shares with kNotRegistered.
const Json kUpdating = {{"installed", true}, {"approved", false}, {"status", 0}, {"updating", true}};
// Differs from kRequiresApproval in the status number alone: 0 leads to the notRegistered page and
// 2 to requiresApproval.
const Json kNotRegistered = {{"installed", true}, {"approved", false}, {"status", 0}};
const Json kRequiresApproval = {{"installed", true}, {"approved", false}, {"status", 2}};
// Carries no approval or status: that the app is not installed is enough to choose the
// installLocation page.
const Json kInstallLocation = {{"installed", false}};

// The gate on a shown window around a navigator with a home, as the root holds it.
class MacVpnPermissionGateTest : public ::testing::Test {
protected:
    // The gate is deleted in the body, while the clock, the native side and the window still
    // exist. Deleting it also takes it out of the window, which would otherwise delete its child a
    // second time. A derived destructor that has already deleted the gate leaves a null pointer,
    // on which delete does nothing.
    ~MacVpnPermissionGateTest() override {
        // Calls still waiting for their answer or their time limit end before the gate goes.
        view.clock.advance(NativeMacVpnPermission::kReadLimit + NativeMacVpnPermission::kApprovalLimit);
        // Runs the steps that the expired calls have queued while there is still a gate for them
        // to reach.
        settle();
        delete gate;
    }

    // The Part's macOS steps unless the test gives another platform.
    void make(std::shared_ptr<MacVpnPermissionController> permission,
              HelperPlatform platform = HelperPlatform::macOS()) {
        controller = std::move(permission);
        navigator->setHome(new QLabel(QStringLiteral("home")));
        // Making the gate sends the first "status" call at once, so a test scripts its answer
        // before it gets here. The navigator becomes the gate's child and is deleted with it.
        gate = new MacVpnPermissionGate(controller, navigator, view.environment, view.clock, std::move(platform));
        // A widget accepts a new layout only while it has none, so a test that calls make() a
        // second time has to delete the old layout first.
        window.setLayout(new QVBoxLayout);
        window.layout()->setContentsMargins(0, 0, 0, 0);
        window.layout()->addWidget(gate);
        window.resize(640, 760);
        window.show();
    }
    // A controller over the scripted native side.
    void makeOverFake(HelperPlatform platform = HelperPlatform::macOS()) {
        // The channel counts its time limits on the view's clock, the same one that delays the
        // fake's answers and paces the gate's polling. One advance() therefore moves all three
        // together.
        make(std::make_shared<MacVpnPermissionController>(NativeMacVpnPermission(MethodChannel(kChannel, fake, view.clock))),
             std::move(platform));
    }
    // This build's platform: the helper a root service, its program at a known place.
    HelperPlatform onLinux() const {
        // The helper's path returns in the command for starting it by hand, so the Linux test can
        // compare that sentence word for word. The clipboard is the fixture's own, which lets a
        // test read what the button copied.
        return {.kind = HelperPlatform::Kind::linuxRootService,
                .helperProgram = QStringLiteral("/opt/quilvpn/bin/tunnel-helper"),
                .clipboard = clipboard};
    }
    // Counts the calls made on the permission channel, answered or not, so a call that is still
    // waiting is already included.
    std::size_t calls(const char* method) const { return fake.calls(kChannel, QString::fromLatin1(method)).size(); }
    // The page's parts that are shown, by key.
    QString shownText(const char* key) const {
        // A label that is missing and one that is hidden both give an empty string, so expecting
        // an empty text means "not shown". Visibility is asked relative to the page, which leaves
        // the state of the window out of the answer.
        auto* label = gate->page()->findChild<QLabel*>(QString::fromLatin1(key));
        return label != nullptr && label->isVisibleTo(gate->page()) ? label->text() : QString();
    }
    QPushButton* action() const { return gate->page()->actionButton(); }
    QWidget* busy() const { return gate->page()->findChild<QWidget*>(QString::fromLatin1(MacVpnPermissionPage::kBusyKey)); }
    // Lets answers given at once, and the gate's rebuilds, run.
    void settle() { test::FakeClock::drain(); }
    // "status" answers `reply`, or fails without one.
    void scriptStatus(const std::optional<Json>& reply) {
        // An empty reply takes the failing branch, which first drops the earlier script just as
        // script() does. HELPER_FAILED is the failure that leads to the unavailable page, while
        // HELPER_BUSY, used further down, leads to inUse.
        if (reply) {
            script("status", *reply);
        } else {
            fake.forget(kChannel, QStringLiteral("status"));
            fake.fail(kChannel, QStringLiteral("status"), PlatformException(QStringLiteral("HELPER_FAILED")));
        }
    }
    // Scripts `method` afresh: every later call gets `reply` after `delay`.
    void script(const char* method, Json reply, Duration delay = Duration(0)) {
        // The old script goes first, so that the new reply is the one that later calls get. With a
        // delay the reply comes when the view's clock has moved that far.
        fake.forget(kChannel, QString::fromLatin1(method));
        fake.answer(kChannel, QString::fromLatin1(method), std::move(reply), delay);
    }

    const QuilThemeInstallation theme;
    test::ViewTestEnvironment view;
    std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
    // Members are built in the order they are declared, so the view with its clock has to stand
    // above the fake host and the navigator, which both take that clock.
    test::FakeNativeHost fake{view.clock};
    std::shared_ptr<MacVpnPermissionController> controller;
    QWidget window;
    // A plain pointer, because the gate takes the navigator over in make() and deletes it. After
    // the gate is gone this pointer must be replaced before another gate is made.
    RootNavigator* navigator = new RootNavigator(nullptr, &view.clock);
    MacVpnPermissionGate* gate = nullptr;
};

// Against the host's own helper handler: the socket decides.
class MacVpnPermissionGateHostTest : public MacVpnPermissionGateTest {
protected:
    // This body runs before the members below are destroyed, so the gate goes while its host and
    // helper are still there. Left to the base destructor, it would outlive them. The pointer is
    // set to null so that the base destructor's delete does nothing.
    ~MacVpnPermissionGateHostTest() override {
        view.clock.advance(NativeMacVpnPermission::kReadLimit);
        settle();
        delete gate;
        gate = nullptr;
        helper.close();
    }

    // The connector stands in for opening the helper's socket: it returns a descriptor, or -1 when
    // there is none. The platform is the Linux one, so the page speaks of a service and a command.
    void install(host::HelperRelay::Connector connector) {
        host.addHandler(std::make_unique<host::HelperChannelHandler>(
            host, host::HelperRelay::create(std::move(connector), view.clock), socketPath, [] {}));
        make(std::make_shared<MacVpnPermissionController>(NativeMacVpnPermission(MethodChannel(kChannel, host, view.clock))),
             onLinux());
    }

    QTemporaryDir folder;
    // Built from the folder above it, so the two have to stay in this order. Each test gets a path
    // of its own in a temporary folder and does not meet a helper that runs on the machine.
    std::filesystem::path socketPath = std::filesystem::path(folder.path().toStdString()) / "helper.sock";
    test::ScriptedHelper helper;
    host::NativeHost host;
};

// A connector that returns -1 has to end as notRegistered, the state with a command to copy, and
// not as a failure. The checking page with its spinner comes first and the child stays hidden
// throughout.
TEST_F(MacVpnPermissionGateHostTest, WithoutTheHelpersSocketThePageAsksToEnableIt) {
    install([] { return -1; });
    ASSERT_NE(gate->page(), nullptr);
    EXPECT_EQ(gate->page()->shown(), MacVpnPermission::checking) << "the spinner until the first reading";
    auto* spinner = gate->page()->findChild<QWidget*>(QString::fromLatin1(MacVpnPermissionPage::kCheckingKey));
    ASSERT_NE(spinner, nullptr);
    EXPECT_EQ(spinner->accessibleName(), QStringLiteral("Проверяем разрешение VPN"));
    EXPECT_TRUE(gate->child()->isHidden());

    // The host's handler answers in its own time and not on a scripted delay, so the test waits
    // for the controller to leave checking. The gate then swaps its page in a queued step, which
    // settle() runs.
    test::waitUntil([&] { return controller->permission() != MacVpnPermission::checking; });
    settle();
    EXPECT_EQ(gate->page()->shown(), MacVpnPermission::notRegistered);
    EXPECT_EQ(shownText(MacVpnPermissionPage::kHeadingKey), QStringLiteral("Запустите службу VPN"));
    EXPECT_EQ(action()->text(), QStringLiteral("Скопировать команду"));
    EXPECT_TRUE(gate->child()->isHidden());
    EXPECT_FALSE(gate->isOpen());
}

// Guards against a flash of the wrong page: between checking and the open gate no request for
// permission may appear, not even for a moment.
TEST_F(MacVpnPermissionGateHostTest, AnAnsweringHelperOpensThePagesWithNothingElseShownFirst) {
    install(helper.connector());
    std::vector<MacVpnPermission> shown;
    // Notes the page's state at each change of the controller. The page may already be gone when
    // the gate opens, hence the null check. The subscription is held in a variable so that the
    // listener stays for the whole test.
    const Subscription watching = controller->addListener([&] {
        if (gate->page() != nullptr) {
            shown.push_back(gate->page()->shown());
        }
    });
    EXPECT_EQ(gate->page()->shown(), MacVpnPermission::checking);
    test::waitUntil([&] { return gate->isOpen(); });
    settle();
    EXPECT_EQ(gate->page(), nullptr);
    EXPECT_TRUE(gate->child()->isVisible());
    EXPECT_TRUE(navigator->home()->isVisible());
    for (const MacVpnPermission seen : shown) {
        EXPECT_EQ(seen, MacVpnPermission::checking);
    }
}

TEST_F(MacVpnPermissionGateTest, WhileUpdatingThePagesAreUsableAndTheStateIsReadEveryTwoSeconds) {
    script("status", kUpdating);
    makeOverFake();
    settle();
    EXPECT_TRUE(gate->isOpen());
    EXPECT_TRUE(navigator->isVisible());
    EXPECT_EQ(calls("status"), 1u);
    // One millisecond short of the interval nothing may be read, and the next millisecond brings
    // the second reading. The first was made with the gate.
    view.clock.advance(MacVpnPermissionGate::kPollInterval - 1ms);
    EXPECT_EQ(calls("status"), 1u);
    view.clock.advance(1ms);
    EXPECT_EQ(calls("status"), 2u);
    view.clock.advance(MacVpnPermissionGate::kPollInterval);
    EXPECT_EQ(calls("status"), 3u);

    // Once enabled, only a return to the front reads again.
    script("status", kEnabled);
    // The fourth reading is the one that learns of kEnabled, so it still comes from polling. After
    // it five more intervals bring none.
    view.clock.advance(MacVpnPermissionGate::kPollInterval);
    EXPECT_EQ(calls("status"), 4u);
    view.clock.advance(MacVpnPermissionGate::kPollInterval * 5);
    EXPECT_EQ(calls("status"), 4u);
    // The app has to leave the resumed state first, or setting it again would be no change and no
    // return to the front.
    view.setLifecycle(AppLifecycleState::inactive);
    settle();
    view.setLifecycle(AppLifecycleState::resumed);
    settle();
    EXPECT_EQ(calls("status"), 5u);
    EXPECT_TRUE(gate->isOpen());
}

TEST_F(MacVpnPermissionGateTest, NothingIsReadWhileNotResumedAndOneReadingAtOnceOnResume) {
    script("status", kRequiresApproval);
    makeOverFake();
    // There was no settle() yet: the first call goes out while the gate is being made.
    EXPECT_EQ(calls("status"), 1u);
    for (const AppLifecycleState away :
         {AppLifecycleState::inactive, AppLifecycleState::hidden, AppLifecycleState::paused}) {
        view.setLifecycle(away);
        settle();
        EXPECT_FALSE(gate->resumed());
        // Three intervals would bring three readings if the timer still ran. The count stays at 1
        // through all three states, so 9 intervals pass without a call.
        view.clock.advance(MacVpnPermissionGate::kPollInterval * 3);
        EXPECT_EQ(calls("status"), 1u) << appLifecycleStateName(away).toStdString();
    }
    // The user approved the helper meanwhile: coming back opens the gate without a tap.
    script("status", kEnabled);
    view.setLifecycle(AppLifecycleState::resumed);
    settle();
    EXPECT_EQ(calls("status"), 2u);
    settle();
    EXPECT_TRUE(gate->isOpen());
    EXPECT_TRUE(navigator->isVisible());
}

TEST_F(MacVpnPermissionGateTest, TwoQuickTapsMakeOneRequestWithTheSpinnerInPlaceOfTheButton) {
    script("status", kNotRegistered);
    // The three seconds keep the request open past one poll interval, so the test can look at the
    // busy page and at the poll that has to stay silent.
    script("register", kRequiresApproval, 3s);
    script("openApproval", Json());
    makeOverFake();
    settle();
    ASSERT_EQ(gate->page()->shown(), MacVpnPermission::notRegistered);
    QPushButton* button = action();
    button->click();
    // The second click and the click on the picture both come while the first request runs. All
    // three lead to the same request, and one "register" call is expected from them.
    button->click();
    gate->page()->settingsGuide()->click();
    EXPECT_EQ(calls("register"), 1u);
    EXPECT_TRUE(button->isHidden());
    EXPECT_TRUE(busy()->isVisibleTo(gate->page()));
    EXPECT_FALSE(gate->page()->settingsGuide()->isEnabled()) << "the picture does not react while busy";
    // The poll reads nothing while the request runs.
    view.clock.advance(MacVpnPermissionGate::kPollInterval);
    EXPECT_EQ(calls("status"), 1u);

    // Together with the 2 s above this reaches the 3 s of the scripted delay. The answer
    // requiresApproval then makes the controller call "openApproval" without another tap.
    view.clock.advance(1s);
    settle();
    EXPECT_EQ(calls("openApproval"), 1u);
    EXPECT_FALSE(controller->busy());
    EXPECT_EQ(gate->page()->shown(), MacVpnPermission::requiresApproval);
    EXPECT_TRUE(action()->isVisibleTo(gate->page()));
    EXPECT_FALSE(busy()->isVisibleTo(gate->page()));
    EXPECT_TRUE(gate->page()->settingsGuide()->isEnabled());
    // The picture asks as well.
    gate->page()->settingsGuide()->click();
    settle();
    EXPECT_EQ(calls("register"), 2u);
}

// One state of the permission and all that its page has to show. An empty note means that no note
// is visible, since shownText() gives an empty string for a hidden label.
struct PageCase {
    const char* name;
    // The answer to "status"; none fails the call.
    std::optional<Json> reply;
    MacVpnPermission permission;
    QString heading;
    QString text;
    bool guide;
    QString action;
    QString note;
    // What the main button calls.
    const char* calls;
};

// The base class already is a test, so only the interface for the parameter is added. Deriving
// from TestWithParam as well would bring in a second copy of the test class.
class MacVpnPermissionPageTest : public MacVpnPermissionGateTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(MacVpnPermissionPageTest, ThePageFollowsThePermission) {
    const PageCase& c = GetParam();
    scriptStatus(c.reply);
    // The failing case has no reply to reuse, so its "register" falls back to kNotRegistered. The
    // delay keeps the request open after the click, when just the call itself is counted.
    script("register", c.reply.value_or(kNotRegistered), 1s);
    makeOverFake();
    settle();
    ASSERT_NE(gate->page(), nullptr);
    EXPECT_EQ(gate->page()->shown(), c.permission);
    EXPECT_EQ(shownText(MacVpnPermissionPage::kHeadingKey), c.heading);
    EXPECT_EQ(shownText(MacVpnPermissionPage::kTextKey), c.text);
    EXPECT_EQ(shownText(MacVpnPermissionPage::kNoteKey), c.note);
    EXPECT_EQ(gate->page()->settingsGuide() != nullptr, c.guide);
    if (auto* guide = gate->page()->settingsGuide()) {
        EXPECT_EQ(guide->accessibleName(),
                  QStringLiteral("Открыть раздел «Объекты входа и расширения» в настройках macOS"));
        EXPECT_EQ(guide->accessibleDescription(),
                  QStringLiteral("Снимок настроек macOS. В разделе «Фоновая активность приложений» выделена строка "
                                 "Quilmar с включённым переключателем."));
        EXPECT_TRUE(guide->hasPicture());
        // The picture keeps its proportions, with the height rounded down: a width of 400 gives
        // 229200 / 1124, which is 203.
        EXPECT_EQ(guide->height(), guide->width() * 573 / 1124);
    }
    const auto buttons = gate->page()->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 1) << "one main button";
    EXPECT_EQ(action()->text(), c.action);
    // The gate's own first reading already counts for "status", so the click is measured as a
    // difference: from 1 to 2 there, and from 0 to 1 for "register".
    const std::size_t before = calls(c.calls);
    action()->click();
    EXPECT_EQ(calls(c.calls), before + 1);
}

// An unreadable state keeps the heading, text and picture of the unapproved ones, but its button
// reads again and does not register. The wrong install location has no picture, as no setting
// would help there. The names become parts of the test names, so they consist of letters alone.
INSTANTIATE_TEST_SUITE_P(
    States, MacVpnPermissionPageTest,
    ::testing::Values(
        PageCase{"notRegistered", kNotRegistered, MacVpnPermission::notRegistered, "Разрешите работу VPN",
                 "Включите фоновую службу Quilmar, как на скриншоте. Без неё VPN не подключится.", true,
                 "Открыть настройки macOS", "После включения вернитесь в Quilmar — продолжим автоматически.",
                 "register"},
        PageCase{"requiresApproval", kRequiresApproval, MacVpnPermission::requiresApproval, "Разрешите работу VPN",
                 "Включите фоновую службу Quilmar, как на скриншоте. Без неё VPN не подключится.", true,
                 "Открыть настройки macOS", "После включения вернитесь в Quilmar — продолжим автоматически.",
                 "register"},
        PageCase{"unavailable", std::nullopt, MacVpnPermission::unavailable, "Разрешите работу VPN",
                 "Включите фоновую службу Quilmar, как на скриншоте. Без неё VPN не подключится.", true,
                 "Проверить снова", "Не удалось проверить разрешение. Попробуйте ещё раз.", "status"},
        PageCase{"installLocation", kInstallLocation, MacVpnPermission::installLocation,
                 "Переместите Quilmar\nв Программы",
                 "Перетащите Quilmar в папку «Программы» и откройте приложение оттуда.", false, "Проверить снова", "",
                 "status"}),
    [](const auto& info) { return std::string(info.param.name); });

// On Linux the helper is a root service an administrator starts: no word of macOS and no picture
// of its settings, the command to run (which the button copies), how to start the helper by hand,
// and the gate's polling notices when it answers.
TEST_F(MacVpnPermissionGateTest, OnLinuxThePageSaysHowToStartTheHelpersService) {
    const QString start = QStringLiteral("sudo systemctl enable --now quil-tunnel-helper.service");
    const QString manual =
        QStringLiteral("Без systemd запустите службу вручную и оставьте её работать: sudo /opt/quilvpn/bin/tunnel-helper");
    const QString started = QStringLiteral("Когда служба запустится, Quilmar продолжит автоматически.");
    // A null entry in calls marks the rows whose button copies the command. The other rows name
    // the method that the button has to call.
    const struct {
        const char* name;
        std::optional<Json> reply;
        QString heading;
        QString command;
        QString manual;
        QString action;
        QString note;
        // What the main button calls on the native side; none copies the command.
        const char* calls;
    } cases[] = {
        {"no service", kNotRegistered, "Запустите службу VPN", start, manual, "Скопировать команду", started, nullptr},
        {"a service that does not answer this app", kRequiresApproval, "Служба VPN не отвечает",
         "sudo systemctl restart quil-tunnel-helper.service", {}, "Скопировать команду", started, nullptr},
        {"the state unreadable", std::nullopt, "Запустите службу VPN", start, manual, "Проверить снова",
         "Не удалось проверить разрешение. Попробуйте ещё раз.", "status"},
        {"not installed by an administrator", kInstallLocation, "Установите Quilmar\nот имени администратора", {}, {},
         "Проверить снова", {}, "status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comes before the gate is rebuilt, because the new gate reads its first state while it is
        // being made.
        scriptStatus(c.reply);
        if (gate != nullptr) {
            // The gate takes its navigator with it.
            delete std::exchange(gate, nullptr);
            // The deleted gate took the old navigator along, so the next one needs its own. The
            // layout goes too, as the window would refuse the new one that make() gives it.
            navigator = new RootNavigator(nullptr, &view.clock);
            delete window.layout();
        }
        clipboard->writes.clear();
        makeOverFake(onLinux());
        settle();
        ASSERT_NE(gate->page(), nullptr);
        EXPECT_EQ(shownText(MacVpnPermissionPage::kHeadingKey), c.heading);
        EXPECT_EQ(shownText(MacVpnPermissionPage::kCommandKey), c.command);
        EXPECT_EQ(shownText(MacVpnPermissionPage::kManualKey), c.manual);
        EXPECT_EQ(shownText(MacVpnPermissionPage::kNoteKey), c.note);
        EXPECT_EQ(gate->page()->settingsGuide(), nullptr) << "no picture of another system's settings";
        for (const QLabel* label : gate->page()->findChildren<QLabel*>()) {
            EXPECT_FALSE(label->text().contains(QStringLiteral("macOS"))) << label->text().toStdString();
        }
        EXPECT_EQ(action()->text(), c.action);
        // The fake is shared by all the rows, so the count so far is taken and one more is
        // expected. Rows that copy have no method to count.
        const std::size_t before = c.calls ? calls(c.calls) : 0;
        action()->click();
        settle();
        if (c.calls) {
            EXPECT_EQ(calls(c.calls), before + 1);
            EXPECT_TRUE(clipboard->writes.isEmpty());
        } else {
            // Exactly one write with the command as the page shows it. The button then confirms by
            // its new text, and no native call is involved.
            EXPECT_EQ(clipboard->writes, QStringList{c.command});
            EXPECT_EQ(action()->text(), QStringLiteral("Команда скопирована"));
            EXPECT_EQ(calls("register"), 0u) << "nothing to register on Linux";
        }
    }
    // Started by the administrator, the helper answers and the gate opens by itself.
    script("status", kEnabled);
    // The last row left the gate on the installLocation page, so this also shows that the polling
    // goes on there.
    view.clock.advance(MacVpnPermissionGate::kPollInterval);
    settle();
    EXPECT_TRUE(gate->isOpen());
}

// Another user's app holds the helper: the page says so and asks nothing of the user (no command,
// nothing that would end that app's tunnel); the state is read every 15 s instead of every 2 s, the
// log says so once for the whole wait, and the reading after the other app lets go moves on.
TEST_F(MacVpnPermissionGateTest, WhileAnotherAppHoldsTheHelperThePageWaitsForIt) {
    const test::LogCapture log;
    // HELPER_BUSY has to stand in the script before the gate is made. The capture above starts
    // earlier still, so that a line logged at the first reading is not missed.
    fake.fail(kChannel, QStringLiteral("status"), PlatformException(QStringLiteral("HELPER_BUSY")));
    makeOverFake(onLinux());
    settle();
    ASSERT_NE(gate->page(), nullptr);
    EXPECT_EQ(gate->page()->shown(), MacVpnPermission::inUse);
    EXPECT_EQ(shownText(MacVpnPermissionPage::kHeadingKey), QStringLiteral("VPN сейчас занят"));
    EXPECT_EQ(shownText(MacVpnPermissionPage::kTextKey),
              QStringLiteral("Службу VPN на этом компьютере использует Quilmar другого пользователя. Она работает "
                             "только с одним приложением за раз."));
    EXPECT_EQ(shownText(MacVpnPermissionPage::kNoteKey),
              QStringLiteral("Когда служба освободится, Quilmar продолжит автоматически."));
    EXPECT_EQ(shownText(MacVpnPermissionPage::kCommandKey), QString());
    EXPECT_EQ(shownText(MacVpnPermissionPage::kManualKey), QString());
    EXPECT_EQ(action()->text(), QStringLiteral("Проверить снова"));
    action()->click();
    settle();
    EXPECT_EQ(calls("status"), 2u) << "the button reads at once";

    // No time has passed since the gate was made, so the interval is full whether it counts from
    // the first reading or from the button's. The short interval of 2 s would have read several
    // times by now.
    view.clock.advance(MacVpnPermissionGate::kInUsePollInterval - 1ms);
    EXPECT_EQ(calls("status"), 2u);
    view.clock.advance(1ms);
    EXPECT_EQ(calls("status"), 3u);
    view.clock.advance(MacVpnPermissionGate::kInUsePollInterval);
    EXPECT_EQ(calls("status"), 4u);
    // Four readings have met the busy helper by now, but one line is expected: the log notes the
    // start of the wait and not each reading. It is an Info line, as waiting is no error.
    const auto waits = log.lines().filter(QStringLiteral("serves another app"));
    ASSERT_EQ(waits.size(), 1) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(waits.front().startsWith(QStringLiteral("Info|"))) << waits.front().toStdString();

    // The helper now answers otherwise: read every 2 s again, until it lets this app in.
    scriptStatus(kRequiresApproval);
    // The next reading was planned while the helper was busy, so it still comes after the long
    // interval. From its answer on the short one applies.
    view.clock.advance(MacVpnPermissionGate::kInUsePollInterval);
    EXPECT_EQ(calls("status"), 5u);
    settle();
    EXPECT_EQ(gate->page()->shown(), MacVpnPermission::requiresApproval);
    view.clock.advance(MacVpnPermissionGate::kPollInterval);
    EXPECT_EQ(calls("status"), 6u);
    script("status", kEnabled);
    view.clock.advance(MacVpnPermissionGate::kPollInterval);
    settle();
    EXPECT_TRUE(gate->isOpen());
    EXPECT_EQ(log.lines().filter(QStringLiteral("serves another app")).size(), 1);
}

// Without a controller there is nothing to ask for: the gate is open from the start, has no page
// and sets no timer. Leaving and returning to the app must not make a call either.
TEST_F(MacVpnPermissionGateTest, WithoutAControllerTheChildShowsAndNothingPolls) {
    make(nullptr);
    EXPECT_TRUE(gate->isOpen());
    EXPECT_EQ(gate->page(), nullptr);
    EXPECT_TRUE(navigator->isVisible());
    EXPECT_EQ(view.clock.pendingTimers(), 0u);
    view.setLifecycle(AppLifecycleState::hidden);
    settle();
    view.setLifecycle(AppLifecycleState::resumed);
    settle();
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(MacVpnPermissionGateTest, PagesAndDialogsOfTheNavigatorStayHiddenWhileClosedAndKeepTheirState) {
    script("status", kEnabled);
    makeOverFake();
    settle();
    ASSERT_TRUE(gate->isOpen());
    auto* page = new QLabel(QStringLiteral("page"));
    // A page and a dialog both lie on the navigator before the gate closes, so the test covers
    // what stands above the home as well.
    navigator->push(page, {QStringLiteral("/guide")});
    auto* dialog = new DialogView();
    navigator->showDialog(dialog);
    settle();
    EXPECT_TRUE(dialog->isVisible());

    script("status", kRequiresApproval);
    // An enabled gate does not poll, so leaving and coming back is what makes it read the changed
    // answer.
    view.setLifecycle(AppLifecycleState::hidden);
    settle();
    view.setLifecycle(AppLifecycleState::resumed);
    settle();
    settle();
    EXPECT_FALSE(gate->isOpen());
    EXPECT_FALSE(page->isVisible());
    EXPECT_FALSE(dialog->isVisible()) << "the dialog lies beneath the gate too";
    EXPECT_TRUE(gate->page()->isVisible());

    script("status", kEnabled);
    // The closed gate polls again, so one interval is enough to learn that the helper is approved.
    view.clock.advance(MacVpnPermissionGate::kPollInterval);
    settle();
    EXPECT_TRUE(gate->isOpen());
    // The route pushed earlier is still there and the dialog shows again, so closing the gate hid
    // the navigator and did not rebuild it. The dialog has no entry among the route names.
    EXPECT_EQ(navigator->routeNames(), (QStringList{"/", "/guide"}));
    EXPECT_TRUE(dialog->isVisible());
    dialog->finish();
}

// Set QUIL_PERMISSION_GRABS to a folder to keep the grabs.
TEST_F(MacVpnPermissionGateTest, Screens) {
    // The delays hold the page in its checking and busy states long enough to take a picture of
    // each.
    script("status", kNotRegistered, 1s);
    script("register", kNotRegistered, 1s);
    makeOverFake();
    const QByteArray folder = qgetenv("QUIL_PERMISSION_GRABS");
    // Settles before it grabs, so that the picture shows the gate's latest page. The grab is made
    // even when no folder is given, so painting each state is exercised in every run.
    const auto keep = [&](const QString& name) {
        settle();
        const QImage image = window.grab().toImage();
        if (!folder.isEmpty()) {
            image.save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + name + QStringLiteral(".png"));
        }
        return image;
    };
    keep(QStringLiteral("permission-checking"));
    view.clock.advance(1s);
    const QImage enable = keep(QStringLiteral("permission-enable"));
    // The settings picture sits on its white card inside the column.
    const QWidget* guide = gate->page()->settingsGuide();
    // A point in the middle of the picture, 4 pixels below its top edge, given in the window's
    // coordinates because the grab shows the whole window.
    const QPoint top = guide->mapTo(&window, QPoint(guide->width() / 2, 4));
    EXPECT_GT(enable.pixelColor(top).lightness(), 230) << "a light picture on the dark page";
    EXPECT_LE(guide->mapTo(&window, QPoint(0, guide->height())).y(), window.height()) << "the picture fits";
    action()->click();
    // Taken before the clock moves, while the "register" call still waits for its one second.
    keep(QStringLiteral("permission-busy"));
    view.clock.advance(1s);
    script("status", kInstallLocation);
    view.clock.advance(MacVpnPermissionGate::kPollInterval);
    keep(QStringLiteral("permission-move"));
    fake.forget(kChannel, QStringLiteral("status"));
    fake.fail(kChannel, QStringLiteral("status"), PlatformException(QStringLiteral("HELPER_BUSY")));
    view.clock.advance(MacVpnPermissionGate::kPollInterval);
    keep(QStringLiteral("permission-in-use"));
}

}  // namespace
}  // namespace quil
