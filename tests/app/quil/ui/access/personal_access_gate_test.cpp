/*
 * Runs a PersonalAccessGate widget against a scripted access API, a fake clipboard and a clock
 * that moves only when a test advances it, then checks the screen shown, the requests sent and the
 * calls to the mobility hook. A test scripts its replies, calls start() to store an access record
 * and build the gate, and then plays the user or the platform by delivering links, typing,
 * clicking, changing the lifecycle or advancing ticks. The model, the controller and the gate
 * share one PersonalAccess, so it has to exist before the parts that capture it. Replies and
 * posted work arrive asynchronously, so settle() or an explicit wait stands between an action and
 * the checks on its result.
 */
#include "app/quil/ui/access/personal_access_gate.h"

#include "app/core/async/main_thread.h"
#include "app/core/platform/deep_links.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/ui/access/access_restoring_screen.h"
#include "app/quil/ui/access/activation_feedback.h"
#include "app/quil/ui/access/activation_success.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "tests/support/access_api_fixture.h"
#include "tests/support/announcement_recorder.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clipboard.h"
#include "app/quil/data/http_external_subscription_source.h"
#include "app/quil/data/file_subscription_store.h"
#include "app/quil/data/personal_subscription_source.h"
#include "app/quil/data/personal_subscription_store.h"
#include "app/quil/data/subscription_snapshot.h"
#include "tests/support/fake_nimbrel_gateway.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/quil_controller_harness.h"
#include "tests/support/view_test_environment.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::AccessApiFixture;
using test::kAccessUser;

// Each inner pair starts with a string, so the JSON library builds an object here and not an array
// of arrays. Only the ready flag differs between the two stored sessions the tests use.
Json sessionMap(bool ready) {
    return {{"user_id", kAccessUser}, {"grant", test::accessGrantOf(kAccessUser)}, {"ready", ready}, {"merid", false}};
}

// The stored access a run starts from.
enum class Stored { nothing, unreadySession, readySession, revoked };

// The session stays null for both nothing and revoked; only the revoked flag tells these two
// apart. Stored::revoked, for example, gives a null session with revoked true, while
// Stored::unreadySession gives a session whose ready is false with revoked false. Both pending
// entries are null, so no run starts with an unfinished claim.
std::string recordOf(Stored stored) {
    Json session = nullptr;
    if (stored == Stored::unreadySession || stored == Stored::readySession) {
        session = sessionMap(stored == Stored::readySession);
    }
    return Json{{"schema", 1},
                {"session", session},
                {"revoked", stored == Stored::revoked},
                {"pending_claim", nullptr},
                {"pending_replace", nullptr}}
        .dump();
}

// The user's subscription as the access API's profile call serves it.
const std::string kProfileText =
    "vless://123e4567-e89b-12d3-a456-426614174000@h.example.net:443?type=ws&security=tls#Smart";

// The profile is served as plain text, so the content type is set over whatever the generic ok
// reply carries.
test::ScriptedReply profileReply() {
    test::ScriptedReply reply = test::ScriptedReply::ok(kProfileText);
    reply.contentType = "text/plain";
    return reply;
}

const QString kBadLink = QStringLiteral("https://elsewhere.example/invite#AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");

// Members are destroyed in reverse order of declaration. The gate comes last because it is handed
// raw pointers to the clock in view and to links, and both must outlive it.
class PersonalAccessGateTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the API, the clock and the links still exist while
    // the model finishes and the gate goes. The model can be null here: the deep link test drops
    // it after its last case.
    void TearDown() override {
        // Nothing of the model may still talk to the origin when the fixture goes.
        if (access) {
            test::waitUntil([&] { return !access->busy(); });
        }
        gate.reset();
    }

    // Builds the gate from a stored record and returns once the start has come to rest. The
    // returned reference is good until gate is reset. Before a second call the old gate must be
    // gone, because replacing links destroys the DeepLinks object that gate points to.
    PersonalAccessGate& start(Stored stored, std::shared_ptr<QuilController> controller = nullptr,
                              std::optional<QString> initialLink = std::nullopt) {
        api.storeRecordText(recordOf(stored));
        links = std::make_unique<DeepLinks>(initialLink);
        // A model made earlier by personalController() or by the test is kept. A fresh one here
        // would leave the controller's sources watching a different model from the gate's.
        if (!access) {
            access = api.makeAccess();
        }
        PersonalAccessGateServices services{
            .environment = view.environment,
            .scheduler = &view.clock,
            .clipboard = clipboard,
            .deepLinks = links.get(),
            .makeCamera = {},
            .mobility = [this](const PersonalAccess&, const QuilController*, bool foreground,
                               int port) -> QCoro::Task<void> {
                // The task never suspends, so the entry is in syncs as soon as the hook has been
                // called, and tests can count calls without waiting.
                syncs.push_back({foreground, port});
                co_return;
            },
        };
        // The fixture keeps this pointer to compare it with currentScreen() and never deletes the
        // label itself.
        home = new QLabel(QStringLiteral("home"));
        gate = std::make_unique<PersonalAccessGate>(services, access, home, std::move(controller), 24880);
        // With this attribute show() lays the widgets out and marks them visible without putting a
        // window on the screen, which click() needs for its visibility check.
        gate->setAttribute(Qt::WA_DontShowOnScreen);
        gate->resize(420, 820);
        gate->show();
        settle();
        return *gate;
    }

    // The start's restore and status call have run. Between two steps of a chain (the restore,
    // then the status call) the model rests for one posted turn, so a quiet moment counts only
    // if it outlasts the jobs already posted.
    void settle() {
        // Three things must hold together: the record has been read, the model has no call
        // running, and the gate is not in a recovery pass. Each can be true alone while another
        // still has work to do.
        const auto quiet = [&] { return access->loaded() && !access->busy() && !gate->recovering(); };
        // If running the posted jobs starts the next step of the chain, quiet() turns false again
        // and the loop waits once more. A single wait could return in the gap after the restore
        // and before the status call.
        do {
            test::waitUntil(quiet);
            runPostedJobs(100);
            QCoreApplication::processEvents();
        } while (!quiet());
    }

    // The controller as the wiring makes it: the owned subscription through the personal source
    // and store over the same access API and model.
    std::shared_ptr<QuilController> personalController() {
        // Call this before start(), or as its argument, so that start() finds the model already
        // made and gives the gate the same one.
        if (!access) {
            access = api.makeAccess();
        }
        // The callbacks capture this local copy and not the fixture, so the controller keeps its
        // own model alive and stays with it even if a test later assigns another one to access.
        std::shared_ptr<PersonalAccess> model = access;
        QuilController::Inputs inputs{
            .subscriptionSource = std::make_shared<PersonalSubscriptionSource>(model, api.backend),
            .subscriptionStore = std::make_shared<PersonalSubscriptionStore>(api.baseDirectory(), model),
            .externalSource = std::make_shared<HttpExternalSubscriptionSource>(),
            .externalStore = std::make_shared<FileExternalSubscriptionStore>(api.baseDirectory()),
            .gateway = std::make_shared<test::FakeNimbrelGateway>(),
            .preferenceStore = std::make_shared<test::InMemoryKeyValueStore>(),
            .profileUrl = accessApiProfileUrl(),
            .accessReady = [model]() -> std::optional<bool> { return model->usable(); },
            .currentUserId = [model]() -> std::optional<QString> {
                // The session is dereferenced only behind usable(), so a run without a usable
                // session yields no user id instead of reading an absent session.
                return model->usable() ? std::optional(model->session()->userId()) : std::nullopt;
            },
        };
        return std::make_shared<QuilController>(std::move(inputs), api.clock);
    }

    // Counts from the start of the test, not from the last step, so later checks use running
    // totals or compare with a count taken just before.
    int requestsTo(const std::string& name) const { return static_cast<int>(api.requestsTo(name).size()); }

    // Also checks that the access page is the screen on show, so a phase read from a page hidden
    // behind another screen fails the test. The unreadable value is just a fallback that avoids
    // dereferencing a null page.
    AccessPagePhase phase() const {
        EXPECT_EQ(gate->currentScreen(), gate->page());
        return gate->page() ? gate->page()->inputs().phase : AccessPagePhase::unreadable;
    }

    // One key event carries the whole text, which the line edit inserts at the cursor as user
    // input. It adds to text already there, so a caller that wants to replace a name must clear
    // the field first.
    void typeName(const QString& text) {
        auto* field = gate->findChild<QLineEdit*>(QStringLiteral("access-name"));
        ASSERT_TRUE(field);
        field->setFocus();
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
        QCoreApplication::sendEvent(field, &press);
    }
    // Visibility is judged relative to the gate, so a button on a hidden part of the page fails
    // here. A failed ASSERT leaves only this helper, and the test goes on after the call.
    void click(const char* key) {
        auto* button = gate->findChild<QPushButton*>(QString::fromLatin1(key));
        ASSERT_TRUE(button && button->isVisibleTo(gate.get())) << key;
        button->click();
    }

    QuilThemeInstallation theme;
    test::ViewTestEnvironment view;
    // Made before the access API takes the service's name, under which their fixture is read.
    test::QuilControllerHarness harness;
    test::QuilControllerHarness otherHarness;
    AccessApiFixture api;
    std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
    std::unique_ptr<DeepLinks> links;
    // Null until start(), personalController() or the test itself makes it.
    std::shared_ptr<PersonalAccess> access;
    // One entry per call of the mobility hook, in call order: whether the app was in the
    // foreground, and the port.
    std::vector<std::pair<bool, int>> syncs;
    QLabel* home = nullptr;
    std::unique_ptr<PersonalAccessGate> gate;
};

// A link counts only if no session is held and the link itself is valid; a revoked record holds no
// session, so it still accepts one. The cases share one fixture but get a fresh gate and model
// each.
TEST_F(PersonalAccessGateTest, DeepLinksAreTakenOnlyWithoutASessionAndOnlyWhenValid) {
    const struct {
        const char* name;
        Stored stored;
        QString link;
        bool taken;
    } cases[] = {
        {"a usable session is held", Stored::readySession, test::invitationLinkOf('2'), false},
        {"an unready session is held", Stored::unreadySession, test::invitationLinkOf('2'), false},
        {"on the revoked page", Stored::revoked, test::invitationLinkOf('2'), true},
        {"no access yet", Stored::nothing, test::invitationLinkOf('2'), true},
        {"an invalid link", Stored::nothing, kBadLink, false},
        {"not a link at all", Stored::revoked, QStringLiteral("quilvpn://activate"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The status reply repeats the readiness that was stored, so the start's own status call
        // does not change the state the case is about.
        api.origin.script(AccessApiFixture::path("seen"), test::statusReply(kAccessUser, c.stored == Stored::readySession));
        start(c.stored);
        QWidget* before = gate->currentScreen();
        // The home has no page. The phase is then left empty and only the screen pointer is
        // compared afterwards.
        const auto phaseBefore = gate->page() ? std::optional(gate->page()->inputs().phase) : std::nullopt;

        links->deliver(c.link);
        QCoreApplication::processEvents();

        // A refused link is ignored silently: unlike bad clipboard text, it neither raises the
        // mark nor adds to the count.
        EXPECT_EQ(gate->failureCount(), 0);
        EXPECT_FALSE(gate->failureShown());
        if (c.taken) {
            EXPECT_EQ(gate->link(), c.link);
            EXPECT_EQ(phase(), AccessPagePhase::nameStep);
        } else {
            EXPECT_EQ(gate->link(), std::nullopt);
            EXPECT_EQ(gate->currentScreen(), before);
            if (phaseBefore) {
                EXPECT_EQ(phase(), *phaseBefore);
            }
        }
        // The gate goes first, while its links still exist. Dropping the model as well makes the
        // next start() build a new one that reads the next case's record.
        gate.reset();
        access.reset();
    }
}

TEST_F(PersonalAccessGateTest, TheStartLinkAndOneHandedOverBeforeAnyoneListenedAreTaken) {
    // This link is handed to DeepLinks when it is constructed, before any gate exists to hear it.
    start(Stored::nothing, nullptr, test::invitationLinkOf('3'));
    EXPECT_EQ(gate->link(), test::invitationLinkOf('3'));
    EXPECT_EQ(phase(), AccessPagePhase::nameStep);

    // Nobody listens between two gates: the link waits for the next listener.
    gate.reset();
    DeepLinks later;
    later.deliver(test::invitationLinkOf('4'));
    QStringList heard;
    // A waiting link reaches a new listener through the event loop, not inside listen(), so the
    // listener's owner can finish its setup first.
    Subscription listening = later.links().listen([&](const QString& link) { heard << link; });
    EXPECT_TRUE(heard.isEmpty()) << "not while the listener is being set up";
    QCoreApplication::processEvents();
    EXPECT_EQ(heard, QStringList{test::invitationLinkOf('4')});
    // With a listener in place the link arrives within deliver() itself, which is why no events
    // are processed before the count is checked.
    later.deliver(test::invitationLinkOf('5'));
    EXPECT_EQ(heard.size(), 2);
}

// The failure count runs through the whole test: three bad pastes make 3, a good paste hides the
// mark but leaves the count, and the blank name makes 4.
TEST_F(PersonalAccessGateTest, InvalidClipboardTextAndABlankNameMarkTheFailureWithoutARequest) {
    start(Stored::nothing);
    ASSERT_EQ(phase(), AccessPagePhase::waitingForInvitation);

    clipboard->content = QStringLiteral("hello");
    click("access-paste");
    EXPECT_TRUE(gate->failureShown());
    EXPECT_EQ(gate->failureCount(), 1);
    EXPECT_EQ(gate->page()->feedback()->trigger(), 1) << "the page shakes";

    clipboard->failReads = true;
    click("access-paste");
    EXPECT_EQ(gate->failureCount(), 2) << "an unreadable clipboard is a failure too";
    clipboard->failReads = false;
    // The content is now absent altogether, which is a different case from text that is no
    // invitation and from a read that fails.
    clipboard->content.reset();
    click("access-paste");
    EXPECT_EQ(gate->failureCount(), 3) << "an empty clipboard";
    EXPECT_EQ(gate->link(), std::nullopt);

    clipboard->content = QStringLiteral("  ") + test::invitationLinkOf('6') + QStringLiteral("\n");
    click("access-paste");
    EXPECT_EQ(gate->link(), test::invitationLinkOf('6')) << "trimmed";
    EXPECT_FALSE(gate->failureShown());
    ASSERT_EQ(phase(), AccessPagePhase::nameStep);

    // Three spaces show that the name is judged by more than its length.
    typeName(QStringLiteral("   "));
    click("access-activate");
    EXPECT_TRUE(gate->failureShown());
    EXPECT_EQ(gate->failureCount(), 4);
    EXPECT_EQ(gate->page()->feedback()->trigger(), 4);
    EXPECT_EQ(phase(), AccessPagePhase::nameStep);
    // Gives a claim started by mistake the time to send its request, so the zero below means
    // something.
    settle();
    EXPECT_EQ(requestsTo("activate"), 0);
    EXPECT_FALSE(access->hasPendingClaim());
}

TEST_F(PersonalAccessGateTest, TheTickRestsInTheBackgroundAndResumingRecoversAtOnce) {
    api.origin.script(AccessApiFixture::path("seen"), test::statusReply(kAccessUser, false));
    start(Stored::unreadySession);
    ASSERT_EQ(phase(), AccessPagePhase::activating);
    ASSERT_EQ(requestsTo("seen"), 1) << "the start's status call";

    view.setLifecycle(AppLifecycleState::hidden);
    EXPECT_FALSE(gate->foreground());
    // In the foreground an unready session would be polled on each of these three ticks, so an
    // unchanged count shows that the background stops them.
    for (int i = 0; i < 3; ++i) {
        view.clock.advance(PersonalAccessGate::kTick);
        settle();
    }
    EXPECT_EQ(requestsTo("seen"), 1);

    // The clock does not move between here and the check, so the second status call can come only
    // from the resume.
    view.setLifecycle(AppLifecycleState::resumed);
    settle();
    EXPECT_EQ(requestsTo("seen"), 2) << "at once, no tick needed";
    ASSERT_FALSE(syncs.empty());
    EXPECT_EQ(syncs.back(), (std::pair{true, 24880}));
}

TEST_F(PersonalAccessGateTest, AnActivationIsPolledUntilReadyThenTheSuccessScreenHandsOverToTheHome) {
    api.origin.script(AccessApiFixture::path("activate"), test::sessionReply(kAccessUser, false));
    api.origin.script(AccessApiFixture::path("seen"), std::vector{test::statusReply(kAccessUser, false),
                                                                  test::statusReply(kAccessUser, true)});
    // The two pending replies answer the two fetches of the pass in which access becomes usable;
    // the subscription is left for the pass of the following tick.
    api.origin.script(AccessApiFixture::path("profile"),
                      std::vector{test::accessError(409, "provisioning_pending"),
                                  test::accessError(409, "provisioning_pending"), profileReply()});
    // Made before start() so that the gate and the controller's sources share one model.
    auto controller = personalController();
    start(Stored::nothing, controller);
    links->deliver(test::invitationLinkOf('7'));
    QCoreApplication::processEvents();
    typeName(QStringLiteral("Анна"));
    click("access-activate");
    settle();
    ASSERT_EQ(requestsTo("activate"), 1);
    EXPECT_EQ(api.bodiesSentTo("activate").front()["name"], "Анна");
    EXPECT_EQ(phase(), AccessPagePhase::activating);
    EXPECT_TRUE(gate->sawActivation());

    // Unready: polled every tick, not every 12th.
    view.clock.advance(PersonalAccessGate::kTick - 1ms);
    settle();
    EXPECT_EQ(requestsTo("seen"), 0);
    // The clock now stands at exactly one tick: kTick minus 1 ms gave no status call, and the last
    // millisecond brings the first.
    view.clock.advance(1ms);
    settle();
    EXPECT_EQ(requestsTo("seen"), 1);
    EXPECT_EQ(phase(), AccessPagePhase::activating);
    view.clock.advance(PersonalAccessGate::kTick);
    settle();
    EXPECT_EQ(requestsTo("seen"), 2);
    ASSERT_TRUE(access->usable());

    // Usable, but the controller holds no modes of the user's yet: the same pass started it (its
    // start fetches when nothing is cached) and ran a full refresh, and the service was still
    // preparing the subscription both times.
    test::waitUntil([&] { return !gate->recovering() && !controller->busy(); });
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller->initialized());
    EXPECT_EQ(requestsTo("profile"), 2);
    EXPECT_TRUE(gate->preparingModes());
    EXPECT_EQ(phase(), AccessPagePhase::activating);
    EXPECT_TRUE(gate->page()->inputs().retryOffered) << "the controller's error offers a retry";

    // The next tick's pass refreshes again and the modes arrive.
    view.clock.advance(PersonalAccessGate::kTick);
    // settle() knows nothing of the controller, so its refresh has to be waited for by name. The
    // events processed afterwards let the gate react to the result.
    test::waitUntil([&] { return !gate->recovering() && !controller->busy(); });
    QCoreApplication::processEvents();
    EXPECT_EQ(requestsTo("seen"), 3) << "still every tick while modes are prepared";
    EXPECT_EQ(requestsTo("profile"), 3);
    ASSERT_TRUE(controller->ownedSnapshot().has_value());
    EXPECT_FALSE(controller->ownedSnapshot()->modes.empty());
    ASSERT_NE(gate->success(), nullptr);
    EXPECT_EQ(gate->currentScreen(), gate->success());
    // The success screen leaves by the clock alone; no click is needed.
    view.clock.advance(ActivationSuccess::kDuration);
    QCoreApplication::processEvents();
    EXPECT_EQ(gate->currentScreen(), home);
    EXPECT_FALSE(gate->sawActivation());

    // Done: the tick falls back to once a minute.
    const int seen = requestsTo("seen");
    // Counting from 1 gives kIdleTicks - 1 ticks without a status call. The single tick after the
    // loop completes the interval and brings exactly one.
    for (int i = 1; i < PersonalAccessGate::kIdleTicks; ++i) {
        view.clock.advance(PersonalAccessGate::kTick);
        settle();
    }
    EXPECT_EQ(requestsTo("seen"), seen);
    view.clock.advance(PersonalAccessGate::kTick);
    settle();
    EXPECT_EQ(requestsTo("seen"), seen + 1);
    EXPECT_EQ(gate->currentScreen(), home);
}

TEST_F(PersonalAccessGateTest, AReadyStoredSessionWithCachedModesGoesStraightToTheHome) {
    api.origin.script(AccessApiFixture::path("seen"), test::statusReply(kAccessUser, true));
    api.origin.script(AccessApiFixture::path("profile"), profileReply());
    // The earlier model below restores from this record, so it must be stored before start()
    // stores the same one again.
    api.storeRecordText(recordOf(Stored::readySession));
    {
        // An earlier run cached the user's subscription.
        auto earlier = api.makeAccess();
        test::waitReady(earlier->initialize());
        PersonalSubscriptionStore store(api.baseDirectory(), earlier);
        PersonalSubscriptionSource source(earlier, api.backend);
        SubscriptionSnapshot snapshot = test::runTask(source.fetch(accessApiProfileUrl(), {}));
        test::runTask(store.save(snapshot, std::nullopt));
        // The earlier model is closed before the next is made over the same directory; what
        // carries over is the cached subscription on disk.
        earlier->dispose();
    }
    access = api.makeAccess();
    auto controller = personalController();
    // The wiring starts the controller when access becomes usable.
    Subscription wiring = access->addListener([&] {
        if (access->usable()) {
            (void)controller->initialize();
        }
    });
    // Notes the screen at each model change. An activation page that flashed up and went again
    // would escape a check of the final screen alone.
    QStringList shown;
    Subscription watching = access->addListener([&] {
        // The model can report changes while start() is still building the gate, when the pointer
        // is null.
        if (gate) {
            shown << gate->currentScreen()->metaObject()->className();
        }
    });
    start(Stored::readySession, controller);
    test::waitUntil([&] { return controller->initialized(); });
    QCoreApplication::processEvents();
    watching.cancel();
    EXPECT_EQ(gate->currentScreen(), home);
    ASSERT_TRUE(controller->ownedSnapshot().has_value()) << "from the cache";
    EXPECT_FALSE(controller->ownedSnapshot()->modes.empty());
    // Qt's class names include the namespace, so the search text has to carry it too; without it
    // this check could never fail.
    EXPECT_FALSE(shown.contains(QStringLiteral("quil::AccessPage")));
    EXPECT_FALSE(shown.contains(QStringLiteral("quil::ActivationSuccess")));
    EXPECT_EQ(gate->page(), nullptr);
    EXPECT_EQ(gate->success(), nullptr);
    EXPECT_FALSE(gate->sawActivation());
}

TEST_F(PersonalAccessGateTest, AControllerErrorOffersRetryWhileActivatingWithoutAMessageOfTheModel) {
    api.origin.script(AccessApiFixture::path("seen"), test::statusReply(kAccessUser, false));
    start(Stored::unreadySession, harness.controller);
    ASSERT_EQ(phase(), AccessPagePhase::activating);
    ASSERT_EQ(access->message(), std::nullopt);
    // The baseline: an unready session alone offers no retry, so the offer seen later comes from
    // the controller's error.
    EXPECT_FALSE(gate->page()->inputs().retryOffered);

    std::function<QCoro::Task<void>()> failing = []() -> QCoro::Task<void> {
        throw StateError(QStringLiteral("refresh failed"));
        // Never reached, but it makes the lambda a coroutine. The exception is then stored in the
        // task and surfaces when awaited, instead of being thrown straight from the call.
        co_return;
    };
    test::runTask(test::QuilControllerTestAccess::exclusive(*harness.controller, failing, QStringLiteral("refresh"),
                                                           false));
    ASSERT_TRUE(harness.controller->error().has_value());
    EXPECT_TRUE(gate->page()->inputs().retryOffered);

    const int seen = requestsTo("seen");
    click("access-retry");
    settle();
    EXPECT_EQ(requestsTo("seen"), seen + 1) << "the retry runs a recovery pass";
}

// Resuming starts a recovery pass, which must not disturb a half-filled form.
TEST_F(PersonalAccessGateTest, ALifecycleChangeDuringTheNameStepKeepsTheLinkAndTheName) {
    start(Stored::nothing);
    links->deliver(test::invitationLinkOf('8'));
    QCoreApplication::processEvents();
    typeName(QStringLiteral("Борис"));
    ASSERT_EQ(gate->name(), QStringLiteral("Борис"));

    view.setLifecycle(AppLifecycleState::hidden);
    view.setLifecycle(AppLifecycleState::resumed);
    settle();

    EXPECT_EQ(gate->link(), test::invitationLinkOf('8'));
    EXPECT_EQ(gate->name(), QStringLiteral("Борис"));
    EXPECT_EQ(phase(), AccessPagePhase::nameStep);
    // The field is looked up again and checked besides the gate's own name, since a rebuilt page
    // could come up blank while the gate still remembers the name.
    EXPECT_EQ(gate->findChild<QLineEdit*>(QStringLiteral("access-name"))->text(), QStringLiteral("Борис"));
}

TEST_F(PersonalAccessGateTest, NewInputsMoveTheListenersAndKeepWhatTheUserDid) {
    start(Stored::nothing, harness.controller);
    // A failed paste comes first so that there is a count of 1 for the swap to preserve.
    clipboard->content = QStringLiteral("no link");
    click("access-paste");
    links->deliver(test::invitationLinkOf('9'));
    QCoreApplication::processEvents();
    typeName(QStringLiteral("Вера"));
    const std::size_t syncsBefore = syncs.size();

    // Keeps the first model alive after access is reassigned, because the gate goes on using it
    // until setInputs() runs.
    std::shared_ptr<PersonalAccess> old = access;
    access = api.makeAccess();
    (void)access->initialize();  // as the wiring's cell starts every model it makes
    // Model, controller and port change in a single call, and the hook must run once for all
    // three, before any event is processed.
    gate->setInputs(access, otherHarness.controller, 2080);
    EXPECT_EQ(syncs.size(), syncsBefore + 1) << "observed once";
    EXPECT_EQ(syncs.back().second, 2080);
    settle();

    EXPECT_EQ(gate->link(), test::invitationLinkOf('9'));
    EXPECT_EQ(gate->name(), QStringLiteral("Вера"));
    EXPECT_EQ(gate->failureCount(), 1);

    // The new instances are heard, the old ones no longer.
    const std::size_t heard = syncs.size();
    // A change of the replaced controller must leave the count alone, while the same change of its
    // successor adds one.
    test::QuilControllerTestAccess::setState(*harness.controller, TunnelState::connecting);
    EXPECT_EQ(syncs.size(), heard);
    test::QuilControllerTestAccess::setState(*otherHarness.controller, TunnelState::connecting);
    EXPECT_EQ(syncs.size(), heard + 1);
}

// One invitation is used three times: it is accepted once, then refused twice after the
// revocation.
TEST_F(PersonalAccessGateTest, ARevocationShowsTheRevokedPageAndEachRefusedActivationIsMarkedOnce) {
    const QString link = test::invitationLinkOf('7');
    api.origin.script(AccessApiFixture::path("activate"),
                      std::vector{test::sessionReply(kAccessUser, true), test::accessError(410, "invitation_used"),
                                  test::accessError(410, "invitation_used")});
    // The first status reply leaves the user active through the activation; the second, due during
    // the idle ticks, reports the revocation.
    api.origin.script(AccessApiFixture::path("seen"),
                      std::vector{test::statusReply(kAccessUser, true), test::accessError(403, "access_revoked")});
    api.origin.script(AccessApiFixture::path("profile"), profileReply());
    auto controller = personalController();
    start(Stored::nothing, controller);
    // Works from the waiting page as well as the revoked one, since a valid link leads to the name
    // step from both. The field is cleared because typeName() would otherwise add to a name left
    // there.
    const auto activateWith = [&](const QString& name) {
        links->deliver(link);
        QCoreApplication::processEvents();
        ASSERT_EQ(phase(), AccessPagePhase::nameStep);
        auto* field = gate->findChild<QLineEdit*>(QStringLiteral("access-name"));
        field->clear();
        typeName(name);
        click("access-activate");
        settle();
    };

    // Activated in this run, through the success screen to the home.
    activateWith(QStringLiteral("Анна"));
    view.clock.advance(PersonalAccessGate::kTick);
    test::waitUntil([&] { return !gate->recovering() && !controller->busy(); });
    QCoreApplication::processEvents();
    ASSERT_EQ(gate->currentScreen(), gate->success());
    view.clock.advance(ActivationSuccess::kDuration);
    QCoreApplication::processEvents();
    ASSERT_EQ(gate->currentScreen(), home);

    // The service revokes the user; the next status call learns it.
    for (int i = 0; i < PersonalAccessGate::kIdleTicks; ++i) {
        view.clock.advance(PersonalAccessGate::kTick);
        settle();
    }
    // The idle ticks hold one status call, which brings the total to 2 and uses up the reply with
    // the revocation.
    ASSERT_EQ(requestsTo("seen"), 2);
    ASSERT_TRUE(access->revoked());
    EXPECT_EQ(phase(), AccessPagePhase::revoked) << "the spent link does not come back";
    EXPECT_EQ(gate->link(), std::nullopt);
    EXPECT_TRUE(gate->name().isEmpty());
    EXPECT_EQ(gate->findChild<QLabel*>(QStringLiteral("access-title"))->text(), QStringLiteral("Доступ отключён"));

    // The spent invitation again: the service refuses it, and the attempt is marked.
    test::AnnouncementRecorder announcements;
    // The recorder was created after the revocation, so announcements made on the way to the
    // revoked page are not counted.
    activateWith(QStringLiteral("Анна"));
    ASSERT_EQ(requestsTo("activate"), 2);
    ASSERT_TRUE(access->failed());
    EXPECT_TRUE(gate->failureShown());
    // Still 1 after two activations and a revocation: neither the success nor the loss of access
    // counts as a failed attempt.
    EXPECT_EQ(gate->failureCount(), 1);
    EXPECT_EQ(phase(), AccessPagePhase::nameStep);
    EXPECT_EQ(gate->findChild<QPushButton*>(QStringLiteral("access-back"))->text(),
              QStringLiteral("Другое приглашение"));
    QWidget* mark = gate->findChild<QWidget*>(QStringLiteral("access-failure-mark"));
    EXPECT_EQ(announcements.countOf(mark), 1);

    // Once per attempt: leaving the mark behind, later changes of the controller do not bring it back.
    click("access-back");
    EXPECT_FALSE(gate->failureShown());
    EXPECT_EQ(phase(), AccessPagePhase::revoked);
    // Controller changes make the gate look at its state again, and the refusal already marked
    // must not be taken for a new one.
    test::QuilControllerTestAccess::setState(*controller, TunnelState::connecting);
    test::QuilControllerTestAccess::setState(*controller, TunnelState::disconnected);
    EXPECT_FALSE(gate->failureShown());
    EXPECT_EQ(gate->failureCount(), 1);

    // The reply is the same refusal as before, so the mark has to follow the attempt and not a
    // difference in the error: the count goes from 1 to 2.
    activateWith(QStringLiteral("Анна"));
    EXPECT_EQ(requestsTo("activate"), 3);
    EXPECT_TRUE(gate->failureShown());
    EXPECT_EQ(gate->failureCount(), 2) << "the next attempt is marked again";
}

}  // namespace
}  // namespace quil
