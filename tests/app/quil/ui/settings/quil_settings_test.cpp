/*
 * Exercises the settings page as a user would, by clicking its tiles and switches and then
 * checking the controller, the access model, the launched links and the shown errors. The fixture
 * builds the page from real models whose outer edges are scripted: the gateway, the access server,
 * the browser and the haptics. A test first stores or imports what it needs, then opens the page
 * on the navigator, and drains the fake clock or waits on a condition before it looks at the
 * result. Access tests queue the server's reply before the request that uses it.
 */
#include "app/quil/ui/settings/quil_settings.h"

#include "app/features/root/home_network_reminder.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/ui/access/access_invitation_card.h"
#include "app/quil/ui/settings/external_subscription_tile.h"
#include "app/quil/ui/settings/settings_action_tile.h"
#include "app/quil/ui/settings/settings_switch_tile.h"
#include "app/quil/ui/settings/telegram_proxy_tile.h"
#include "app/quil/ui/share_sheet.h"
#include "app/quil/ui/theme/quil_fonts.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "app/core/utils/url_launcher.h"
#include "host/home_network_handler.h"
#include "tests/support/access_api_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/counting_haptics.h"
#include "tests/support/fake_gateway_reader.h"
#include "tests/support/quil_controller_harness.h"
#include "tests/support/view_test_environment.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <deque>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;
using test::AccessApiFixture;
using test::FakeClock;
using test::kAccessUser;

// A browser and messenger that answer each launch from a queue: true, false, or a failure of the
// platform's opener. An empty queue opens everything.
class ScriptedUrlLauncher final : public UrlLauncher {
public:
    // A refused launch returns false, while a failing one throws. The page has to treat both as a
    // link that did not open.
    enum class Answer { opened, refused, fails };

    bool canLaunch(const QString&) override { return true; }
    QCoro::Task<bool> launch(const QString& address) override {
        // The address is noted before the answer is chosen, so refused and failing launches are in
        // the list too and a test can check the order of the attempts.
        launched << address;
        Answer answer = Answer::opened;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        if (answer == Answer::fails) {
            // Inside a coroutine the exception is kept in the task and reaches the caller when it
            // awaits the result.
            throw StateError(QStringLiteral("no application for the link"));
        }
        co_return answer == Answer::opened;
    }

    QStringList launched;
    std::deque<Answer> answers;
};

// Shares nothing: the settings tests only look at the card.
class SilentShareSheet final : public ShareSheet {
public:
    void share(const QString&, QWidget*) override {}
};

// Builds the stored access record. Passing nullptr as the session writes a JSON null, which stands
// for a record without a session.
Json record(Json session, bool revoked = false) {
    return {{"schema", 1}, {"session", std::move(session)}, {"revoked", revoked},
            {"pending_claim", nullptr}, {"pending_replace", nullptr}};
}

// The grant is made for the same user as the session, so the two parts of the record agree.
Json sessionOf(const std::string& user) {
    return {{"user_id", user}, {"grant", test::accessGrantOf(user)}, {"ready", true}, {"merid", false}};
}

const std::string kProxySecret = "ee01e490582b3cdcd0ff3d18121e4b1067571ad22a7f21a0c87d95f1897da76b3fbb83a8";
// The query is built from the secret above it. Constants in one source file are initialised in the
// order they are defined, so the two must not change places.
const std::string kProxyQuery = "?server=api.quilvpn.example&port=9448&secret=" + kProxySecret;

// Both links share one query and differ only in what comes before it, and its server and port are
// those of the endpoint.
test::ScriptedReply proxyReply() {
    return test::accessJson(200, {{"schema", 1},
                                  {"endpoint", "api.quilvpn.example:9448"},
                                  {"revision", 1},
                                  {"tg_url", "tg://proxy" + kProxyQuery},
                                  {"https_url", "https://t.me/proxy" + kProxyQuery}});
}

// Set QUIL_SETTINGS_GRABS to a folder to keep the grabs.
void keep(QWidget& widget, const QString& name) {
    // Pending layout and paint events run first, so a grab shows the finished page. They run even
    // when no folder is set and nothing is saved.
    QCoreApplication::processEvents();
    const QByteArray folder = qgetenv("QUIL_SETTINGS_GRABS");
    if (!folder.isEmpty()) {
        widget.grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
}

// The page over the real controller (scripted gateway) and the real access model (the access API
// on a loopback origin, the host's access store), the host's home-network side over a fake
// gateway, a scripted browser, counted haptics; it is pushed on a shown window's navigator.
class QuilSettingsTest : public ::testing::Test {
public:
    QuilSettingsTest() {
        QuilFonts::ensureLoaded();
        api.host.addHandler(
            std::make_unique<host::HomeNetworkHandler>(api.host, folder.path().toStdString(), gateway));
        window.resize(760, 900);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // Adding the navigator to the layout makes the window its parent.
        layout->addWidget(navigator);
        navigator->setHome(new QLabel(QStringLiteral("home")));
        window.show();
    }

    ~QuilSettingsTest() override {
        // The layout goes first, then the navigator with its pages, and the controller is disposed
        // of last because the pages still use it. A deleted child takes itself off its parent's
        // list, so the window does not delete the navigator a second time.
        delete window.layout();
        delete navigator;
        FakeClock::drain();
        h.controller->dispose();
    }

    // The record is stored before the model is made and initialised, because initialize() is what
    // turns the stored text into a held session. The wait makes sure the model is settled before a
    // page is built on it.
    std::shared_ptr<PersonalAccess> restored(const Json& stored) {
        api.storeRecordText(stored.dump());
        auto access = api.makeAccess();
        test::waitReady(access->initialize());
        return access;
    }

    QuilSettingsServices services() {
        QuilSettingsServices given;
        given.environment = view.environment;
        given.shareSheet = std::make_shared<SilentShareSheet>();
        given.launcher = launcher;
        given.haptics = haptics;
        // The backend is made through a function so that its calls can be counted. A count of zero
        // proves that an action stopped before it reached the access service.
        given.accessBackend = [this] {
            ++backendsMade;
            return std::shared_ptr<AccessBackend>(api.backend);
        };
        given.messenger = &api.host;
        given.scheduler = &view.clock;
        return given;
    }

    // The page belongs to the navigator once it is pushed. The page member is only a pointer to
    // the latest one and must not be used after that page is popped.
    QuilSettings* open(std::shared_ptr<PersonalAccess> access, std::function<void()> onBlackBox = {}) {
        page = new QuilSettings(h.controller, std::move(access), std::move(onBlackBox), services());
        navigator->push(page, {QString::fromLatin1(QuilSettings::kRouteName)});
        FakeClock::drain();
        return page;
    }

    // Looks at the last dialog on the navigator. The result is null both when no dialog is open
    // and when the last one is of another type.
    ExternalSubscriptionDialog* linkDialog() const {
        const auto dialogs = navigator->dialogs();
        return dialogs.empty() ? nullptr : dynamic_cast<ExternalSubscriptionDialog*>(dialogs.back());
    }

    test::ViewTestEnvironment view;
    // Seeded before the access fixture points the service origin at its loopback server.
    std::unique_ptr<test::QuilControllerHarness> harness = [] {
        auto made = std::make_unique<test::QuilControllerHarness>();
        made->seed();
        return made;
    }();
    // A shorter name for the harness, which lives behind a pointer so that it can be seeded before
    // the members below it are built.
    test::QuilControllerHarness& h = *harness;
    AccessApiFixture api;
    QTemporaryDir folder;
    std::shared_ptr<test::FakeGatewayReader> gateway = std::make_shared<test::FakeGatewayReader>();
    std::shared_ptr<ScriptedUrlLauncher> launcher = std::make_shared<ScriptedUrlLauncher>();
    std::shared_ptr<test::CountingHaptics> haptics = std::make_shared<test::CountingHaptics>();
    int backendsMade = 0;
    QWidget window;
    // The navigator takes the view's clock, so draining the fake clock also moves its pushes and
    // pops along.
    RootNavigator* navigator = new RootNavigator(nullptr, &view.clock);
    QuilSettings* page = nullptr;
};

// With a null access model the page leaves out both the invitation card and the proxy tile.
// Everything else is built as usual, so the switches come first.
TEST_F(QuilSettingsTest, WithoutAnAccessModelThePageStartsWithTheSwitches) {
    const QuilThemeInstallation theme;
    open(nullptr);
    EXPECT_EQ(page->invitationCard(), nullptr);
    EXPECT_EQ(page->proxyTile(), nullptr);
    EXPECT_EQ(page->findChild<AccessInvitationCard*>(), nullptr);
    ASSERT_NE(page->automaticTransportSwitch(), nullptr);
    EXPECT_EQ(page->automaticTransportSwitch()->objectName(), QStringLiteral("automatic-transport-selection"));
    EXPECT_EQ(page->technicalModesSwitch()->objectName(), QStringLiteral("show-technical-modes"));
    // The two widgets can have different parents, so their positions are first mapped to the page
    // and only then compared.
    EXPECT_LT(page->automaticTransportSwitch()->mapTo(page, QPoint()).y(),
              page->externalSubscription()->mapTo(page, QPoint()).y());
    EXPECT_NE(page->homeNetworkSetting(), nullptr) << "the desktop's reminder switch";
    EXPECT_FALSE(page->blackBoxTile()->isEnabled()) << "without the console's opener";
    keep(window, QStringLiteral("settings-without-access"));
}

TEST_F(QuilSettingsTest, TheSwitchesShowAndChangeTheControllersSettings) {
    open(nullptr);
    EXPECT_EQ(page->automaticTransportSwitch()->isChecked(), h.controller->automaticTransportSelection());
    // The starting value is read and not assumed, so the test holds whichever default the
    // controller has.
    const bool technical = h.controller->showTechnicalModes();
    page->technicalModesSwitch()->toggle()->click();
    FakeClock::drain();
    EXPECT_EQ(h.controller->showTechnicalModes(), !technical);
    EXPECT_EQ(page->technicalModesSwitch()->isChecked(), !technical);

    const bool automatic = h.controller->automaticTransportSelection();
    // From here on every write of a preference fails. The controller then keeps its old value, the
    // clicked switch must return to it, and the error text comes from the controller.
    h.preferences->failAllWrites();
    page->automaticTransportSwitch()->toggle()->click();
    FakeClock::drain();
    EXPECT_EQ(h.controller->automaticTransportSelection(), automatic);
    EXPECT_EQ(page->automaticTransportSwitch()->isChecked(), automatic) << "the refused value snaps back";
    ASSERT_TRUE(h.controller->settingsError());
    EXPECT_TRUE(page->settingsError()->isVisible());
    EXPECT_EQ(page->settingsError()->text(), *h.controller->settingsError());
}

TEST_F(QuilSettingsTest, NothingCanBeChangedWhileTheControllerAllowsNoSelection) {
    // The external tile's remove button is shown only when there is a subscription, so one is
    // imported before the page opens.
    h.importServers({QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.20:8388#Oslo")});
    open(nullptr);
    ExternalSubscriptionTile* external = page->externalSubscription();
    EXPECT_TRUE(page->automaticTransportSwitch()->switchEnabled());
    EXPECT_TRUE(external->tile()->isEnabled());
    EXPECT_TRUE(external->removeButton()->isEnabled());

    // The held reply keeps the connection attempt unfinished, which is the state in which
    // canSelect() is false. Without the hold the attempt could be over before the checks below.
    h.gateway->connectScript.enqueueHold();
    const auto connecting = test::startTask(h.controller->toggle());
    FakeClock::drain();
    ASSERT_FALSE(h.controller->canSelect());
    EXPECT_FALSE(page->automaticTransportSwitch()->switchEnabled());
    EXPECT_FALSE(page->technicalModesSwitch()->switchEnabled());
    EXPECT_FALSE(external->tile()->isEnabled());
    EXPECT_FALSE(external->removeButton()->isEnabled());
    // The attempt is let go so that the task does not remain suspended when the fixture is torn
    // down.
    h.gateway->connectScript.releaseNext(Unit{});
    FakeClock::drain();
}

// The text uses one word form for every number, although Russian grammar would change it for 1 and
// 3. The cases pin that wording.
TEST_F(QuilSettingsTest, TheExternalCountKeepsItsWordsForEveryNumber) {
    open(nullptr);
    const QString words = QStringLiteral(" серверов после собственных. Участвуют в автоматическом выборе.");
    EXPECT_EQ(page->externalSubscription()->tile()->subtitleLabel()->text(), ExternalSubscriptionTile::kEmpty);
    EXPECT_FALSE(page->externalSubscription()->removeButton()->isVisible());
    const struct {
        QStringList links;
        QString expected;
    } cases[] = {
        {{QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.20:8388#Oslo")}, QStringLiteral("1") + words},
        {{QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.20:8388#Oslo"),
          QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.21:8388#Bergen"),
          QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.22:8388#Tromsø")},
         QStringLiteral("3") + words},
    };
    for (const auto& c : cases) {
        h.importServers(c.links);
        // The notification makes the page read the controller again. The label is checked right
        // after it without draining, so the update has to happen within the call. The second list
        // repeats the first server, and the count is 3 and not 4.
        h.controller->accessChanged();
        EXPECT_EQ(page->externalSubscription()->tile()->subtitleLabel()->text(), c.expected);
        EXPECT_TRUE(page->externalSubscription()->removeButton()->isVisible());
    }
}

TEST_F(QuilSettingsTest, TheLinkDialogPassesItsTextUncheckedAndCancellingChangesNothing) {
    h.importServers({QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.20:8388#Oslo")});
    open(nullptr);
    ExternalSubscriptionTile* external = page->externalSubscription();
    // Keeps the address from before the dialogs, as both a cancelled and a failed import must
    // leave it as it was.
    const auto before = h.controller->externalSnapshot()->url;

    external->tile()->click();
    FakeClock::drain();
    ExternalSubscriptionDialog* dialog = linkDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->field()->placeholderText(), QStringLiteral("https://…"));
    EXPECT_EQ(dialog->field()->objectName(), QStringLiteral("external-subscription-url"));
    EXPECT_EQ(dialog->focusWidget(), dialog->field()) << "focused at once";
    EXPECT_EQ(haptics->selectionClicks, 1);
    // A different address is typed before cancelling, so a dialog that passed its text on anyway
    // would change the subscription or report an error.
    dialog->field()->setText(QStringLiteral("https://servers.example.org/other"));
    dialog->cancelButton()->click();
    FakeClock::drain();
    EXPECT_EQ(haptics->selectionClicks, 2);
    EXPECT_EQ(linkDialog(), nullptr);
    EXPECT_EQ(h.controller->externalSnapshot()->url, before);
    EXPECT_FALSE(external->error());

    external->tile()->click();
    FakeClock::drain();
    ASSERT_NE(linkDialog(), nullptr);
    // The reopened dialog is confirmed without typing anything. It does no check of its own, so
    // the empty text goes to the controller, and the tile shows the controller's message.
    linkDialog()->importButton()->click();
    // The import runs as a task, so its error appears some time after the click.
    test::waitUntil([&] { return external->error().has_value(); });
    ASSERT_TRUE(h.controller->error());
    EXPECT_EQ(*external->error(), *h.controller->error()) << "the controller's own rejection of the empty text";
    EXPECT_TRUE(external->errorLabel()->isVisible());
    EXPECT_EQ(h.controller->externalSnapshot()->url, before) << "the former subscription stays";

    external->tile()->click();
    FakeClock::drain();
    // Closing the dialog without a result counts as cancelling, and the error of the earlier
    // import stays on the tile.
    linkDialog()->finish();
    FakeClock::drain();
    EXPECT_TRUE(external->error()) << "cancelling clears nothing";
}

// The click is followed directly by the wait for the snapshot to disappear, with no dialog
// answered in between. It gives one haptic click, and the remove button goes away with the
// subscription.
TEST_F(QuilSettingsTest, RemovalNeedsNoConfirmation) {
    h.importServers({QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.20:8388#Oslo")});
    open(nullptr);
    page->externalSubscription()->removeButton()->click();
    test::waitUntil([&] { return !h.controller->externalSnapshot(); });
    EXPECT_EQ(haptics->selectionClicks, 1);
    EXPECT_FALSE(page->externalSubscription()->error());
    EXPECT_FALSE(page->externalSubscription()->removeButton()->isVisible());
}

// The entry calls the function handed to the page. When that function is empty the entry is
// disabled, as the first test of this fixture shows.
TEST_F(QuilSettingsTest, TheBlackBoxEntryRunsTheHomesOpener) {
    int opened = 0;
    open(nullptr, [&opened] { ++opened; });
    ASSERT_TRUE(page->blackBoxTile()->isEnabled());
    page->blackBoxTile()->click();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(haptics->selectionClicks, 1);
}

// Only a readable record with a session that is not revoked enables the tile. The tile itself is
// present in all four cases, because the page has an access model even when that model holds
// nothing.
TEST_F(QuilSettingsTest, TheProxyTileNeedsAHeldSession) {
    const struct {
        const char* name;
        std::string stored;
        bool enabled;
    } cases[] = {
        {"a session", record(sessionOf(kAccessUser)).dump(), true},
        {"revoked", record(nullptr, true).dump(), false},
        {"an unreadable record", "{\"schema\": 2}", false},
        {"no session", record(nullptr).dump(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api.storeRecordText(c.stored);
        auto access = api.makeAccess();
        test::waitReady(access->initialize());
        open(access);
        ASSERT_NE(page->proxyTile(), nullptr);
        ASSERT_NE(page->invitationCard(), nullptr);
        EXPECT_EQ(page->proxyTile()->tile()->isEnabled(), c.enabled);
        if (!c.enabled) {
            // A disabled tile cannot be clicked, so open() is called directly to show that it
            // checks the session itself. The backend count stays at zero through all the cases,
            // since the enabled one never opens the proxy.
            test::settle(page->proxyTile()->open());
            EXPECT_EQ(backendsMade, 0) << "a tap without a session does nothing";
            EXPECT_FALSE(page->proxyTile()->busy());
        }
        // Each case pushes a page of its own, so the old one is popped before the next record is
        // stored.
        navigator->pop();
        FakeClock::drain();
    }
}

// The tg link is tried first, and the web link follows only if that launch returned false or
// threw. An error appears only when both attempts miss, and then it is the general one about
// opening.
TEST_F(QuilSettingsTest, TheProxyOpensTheTelegramFormElseTheWebForm) {
    const QString tg = QString::fromStdString("tg://proxy" + kProxyQuery);
    const QString web = QString::fromStdString("https://t.me/proxy" + kProxyQuery);
    using Answer = ScriptedUrlLauncher::Answer;
    const struct {
        const char* name;
        std::deque<Answer> answers;
        QStringList launched;
        std::optional<QString> error;
    } cases[] = {
        {"Telegram opens it", {Answer::opened}, {tg}, std::nullopt},
        {"no Telegram: the browser", {Answer::refused, Answer::opened}, {tg, web}, std::nullopt},
        {"the opener fails, then the browser", {Answer::fails, Answer::opened}, {tg, web}, std::nullopt},
        {"neither", {Answer::refused, Answer::fails}, {tg, web}, TelegramProxyTile::kOpenFailed},
    };
    auto access = restored(record(sessionOf(kAccessUser)));
    open(access);
    TelegramProxyTile* proxy = page->proxyTile();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every click makes a new request, so each case queues its own reply.
        api.origin.script(AccessApiFixture::path("telegram-proxy/share"), proxyReply());
        launcher->launched.clear();
        launcher->answers = c.answers;
        // The haptics count runs on across the cases, so the click is measured against the value
        // before it.
        const int clicks = haptics->selectionClicks;
        proxy->tile()->click();
        // The tile is busy as soon as click() returns, before any reply can arrive. It is disabled
        // meanwhile, which keeps a second tap from starting another request.
        EXPECT_TRUE(proxy->busy());
        EXPECT_FALSE(proxy->tile()->isEnabled());
        test::waitUntil([&] { return !proxy->busy(); });
        EXPECT_EQ(launcher->launched, c.launched);
        EXPECT_EQ(proxy->error(), c.error);
        EXPECT_EQ(proxy->errorLabel()->isVisible(), c.error.has_value());
        EXPECT_EQ(haptics->selectionClicks, clicks + 1);
        EXPECT_TRUE(proxy->tile()->isEnabled());
    }
}

// The server's code decides the message. A 503 with its own code has a text of its own, a 200
// without the links gets the general one, and a 403 for revoked access changes the access model as
// well. No link is launched in any of the three.
TEST_F(QuilSettingsTest, ARevokedProxyAnswerRetiresTheAccessAndOtherFailuresAreGeneral) {
    auto access = restored(record(sessionOf(kAccessUser)));
    open(access);
    TelegramProxyTile* proxy = page->proxyTile();

    api.origin.script(AccessApiFixture::path("telegram-proxy/share"), test::accessError(503, "telegram_proxy_unavailable"));
    test::runTask(proxy->open());
    EXPECT_EQ(proxy->error(), QStringLiteral("Прокси временно недоступен. Попробуйте позже."));
    api.origin.script(AccessApiFixture::path("telegram-proxy/share"), test::accessJson(200, {{"schema", 1}}));
    test::runTask(proxy->open());
    EXPECT_EQ(proxy->error(), TelegramProxyTile::kUnavailable) << "a reply that fails validation";
    EXPECT_TRUE(launcher->launched.isEmpty());

    // This answer marks the access as revoked and is counted once as a revocation. The tile then
    // stays disabled because no session is left to ask with.
    api.origin.script(AccessApiFixture::path("telegram-proxy/share"), test::accessError(403, "access_revoked"));
    test::runTask(proxy->open());
    EXPECT_TRUE(access->revoked());
    EXPECT_EQ(api.revocations(), 1);
    EXPECT_EQ(proxy->error(), QStringLiteral("Доступ отключён администратором."));
    EXPECT_FALSE(proxy->tile()->isEnabled());
    EXPECT_TRUE(launcher->launched.isEmpty());
}

// The session is checked again after the reply and not only before the request. A good link that
// arrives for a session that has ended is dropped without an error.
TEST_F(QuilSettingsTest, ALinkForASessionThatIsGoneMeanwhileIsNotOpened) {
    auto access = restored(record(sessionOf(kAccessUser)));
    open(access);
    TelegramProxyTile* proxy = page->proxyTile();
    test::ScriptedReply held = proxyReply();
    held.gate = "proxy";
    api.origin.script(AccessApiFixture::path("telegram-proxy/share"), held);
    const auto request = test::startTask(proxy->open());
    // The request must have reached the server before the access is revoked. Otherwise the check
    // at the start of open() could stop it, and the one after the reply would not be tested.
    test::waitUntil([&] { return api.requestsTo("telegram-proxy/share").size() == 1; });
    test::waitReady(access->reportRevoked());
    ASSERT_FALSE(access->holdsSession());
    // Opening the gate releases the held reply, which now meets a model without a session.
    api.origin.open("proxy");
    test::waitReady(request);
    EXPECT_TRUE(launcher->launched.isEmpty());
    EXPECT_FALSE(proxy->error()) << "no error either";
    EXPECT_FALSE(proxy->busy());
}

// The coroutine must not touch the page or its tile after they are deleted. It still waits for the
// reply, but then finds nobody to open the link for.
TEST_F(QuilSettingsTest, AProxyRequestOutlivesThePageButOpensNothing) {
    auto access = restored(record(sessionOf(kAccessUser)));
    open(access);
    api.origin.script(AccessApiFixture::path("telegram-proxy/share"), proxyReply());
    const auto request = test::startTask(page->proxyTile()->open());
    // The guarded pointer turns null when the page is deleted, which proves that the page was
    // really gone before the reply was handled.
    const QPointer<QuilSettings> closed = page;
    navigator->pop();
    // A popped page is deleted later through the event loop. Sending the deferred deletions by
    // hand makes that happen here and not at some later point.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(closed, nullptr);
    test::waitReady(request);
    EXPECT_EQ(api.requestsTo("telegram-proxy/share").size(), 1u) << "the request ran to its end";
    EXPECT_TRUE(launcher->launched.isEmpty());
}

// Walks through the page's main views for the optional grabs. Apart from the width check at the
// end it fails only if one of the views cannot be reached.
TEST_F(QuilSettingsTest, Screens) {
    const QuilThemeInstallation theme;
    h.importServers({QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.20:8388#Oslo")});
    auto access = restored(record(sessionOf(kAccessUser)));
    open(access, [] {});
    // The home-network switch gets its value asynchronously from the host, so the first grab waits
    // until there is one.
    test::waitUntil([&] { return page->homeNetworkSetting()->enabled().has_value(); });
    keep(window, QStringLiteral("settings"));
    page->scrollArea()->verticalScrollBar()->setValue(page->scrollArea()->verticalScrollBar()->maximum());
    keep(window, QStringLiteral("settings-bottom"));
    // Scrolls back to the top, so the dialog is grabbed over the start of the page.
    page->scrollArea()->verticalScrollBar()->setValue(0);
    page->externalSubscription()->tile()->click();
    FakeClock::drain();
    keep(window, QStringLiteral("settings-link-dialog"));
    linkDialog()->finish();
    FakeClock::drain();
    // The card may not be wider than the page's limit, measured here in a window 760 pixels wide.
    EXPECT_LE(page->findChild<QWidget*>(QStringLiteral("transport-settings-card"))->width(), QuilSettings::kMostWidth);
}

}  // namespace
}  // namespace quil
