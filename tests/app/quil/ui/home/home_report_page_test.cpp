/*
 * Checks the page for reporting a problem together with the home's state behind it. The state owns
 * the draft, the notice and the sending flag, while the page shows them and passes clicks on, so a
 * page can be closed and opened again in the middle of a send. In most tests a fake backend holds
 * a report until the test confirms or refuses it, which leaves time to look at the sending state;
 * one test goes through the real client to a local server. The context attached to a report and
 * the codes for the modes are checked field by field.
 */
#include "app/quil/ui/home/home_report_page.h"

#include "app/quil/ui/home/home_detail_parts.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "app/utils/link_uri.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/golden_image.h"
#include "tests/support/home_state_rig.h"
#include "tests/support/problem_report_samples.h"
#include "tests/support/qt_printers.h"
#include "tests/support/support_form.h"
#include "tests/support/test_origin.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::QuilControllerTestAccess;

const QString kNoticeSending = QStringLiteral("Сообщение уже отправляется.");
// A link of the service's shape with no port written.
const QString kPortlessLink =
    QStringLiteral("vless://00000000-0000-4000-8000-000000000001@ny.quilvpn-test.net?type=ws&security=tls#NY");

// The texts the button showed each time it was painted.
class PaintedTexts final : public QObject {
public:
    explicit PaintedTexts(QPushButton* button) : QObject(button), m_button(button) {
        // The recorder is a child of the button it watches, so the two are destroyed together and
        // no test has to delete it.
        button->installEventFilter(this);
    }

    std::vector<QString> texts;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A filter runs before the button handles the event, so the text noted here is the one
        // about to be drawn.
        if (watched == m_button && event->type() == QEvent::Paint) {
            texts.push_back(m_button->text());
        }
        // Returning false passes the event on. With true the button would not be painted.
        return false;
    }

private:
    QPushButton* m_button;
};

// A click on `widget` left in the queue, as the window system leaves one made while the app is
// busy.
void queueClick(QWidget* widget) {
    const QPointF at = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(at);
    // The queue takes ownership of a posted event and deletes it after delivery, so it has to be
    // made with new. Unlike a sent event it waits for the loop, and the widget's state at that
    // later moment decides what the click does.
    QCoreApplication::postEvent(
        widget, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                Qt::LeftButton, Qt::NoModifier));
    // At the release the left button is the one that changed and is no longer held, hence NoButton
    // in the second place. A push button reports a click only after both a press and a release.
    QCoreApplication::postEvent(
        widget, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier));
}

// The problem report's body over the home's state, on the home's navigator.
class HomeReportPageTest : public ::testing::Test {
protected:
    HomeReportPageTest() { rig.start(); }

    // Puts a new page over the same state and makes it the current one. A page opened earlier
    // should not be reached through the member afterwards.
    HomeReportPage* open() {
        page = new HomeReportPage(*rig.state);
        (void)rig.navigator->push(page, {QStringLiteral("/report")});
        rig.paint();
        return page;
    }

    void type(const QString& text) {
        // The text goes in at the cursor as typing does, so it passes through the page's limit and
        // its edit handling, and adds to what is already there.
        page->descriptionField()->insertPlainText(text);
        test::FakeClock::drain();
    }

    // Pressing a disabled button does nothing, so calling this during a send leaves the running
    // one alone.
    void sendNow() {
        page->sendButton()->click();
        test::FakeClock::drain();
    }

    // Reads the document kept by the state. It stays readable while no page is open.
    QString draft() const { return rig.state->reportDraft()->toPlainText(); }

    // The fixture's subscription with one more mode, selected.
    void selectExtraMode(const VpnMode& mode) {
        SubscriptionSnapshot snapshot = rig.h.snapshot;
        snapshot.modes.push_back(mode);
        QuilControllerTestAccess::seed(*rig.h.controller, snapshot, mode.id());
        // A failed ASSERT in a helper leaves just the helper; the calling test goes on to its own
        // checks.
        ASSERT_TRUE(rig.h.controller->selected().has_value());
        ASSERT_EQ(rig.h.controller->selected()->name(), mode.name());
    }

    // Declared before the rig, so the theme is installed before the widgets are made and goes
    // after them.
    const QuilThemeInstallation theme;
    test::HomeStateRig rig;
    HomeReportPage* page = nullptr;
};

// A mode has two codes, one for reports and one for speed measurements. They agree except for New
// York, which the measurements do not know.
TEST(HomeModeCodeTest, ReportAndMeasurementCodesByTheModesName) {
    struct Case {
        std::optional<VpnMode> mode;
        const char* report;
        const char* measurement;
    };
    // The same id and link are used throughout, so in these cases the name and the technical flag
    // alone decide the code.
    const auto named = [](const char* name, bool technical = false) {
        return VpnMode(QStringLiteral("id"), QString::fromUtf8(name), QStringLiteral("vless://u@h.example:443"),
                       technical);
    };
    const Case cases[] = {
        {std::nullopt, "unknown", "unknown"},
        {named("Smart Adaptive"), "smart", "smart"},
        {named("🇩🇪 Frankfurt Velmor"), "frankfurt", "frankfurt"},
        {named("DYNAMIC exit"), "dynamic", "dynamic"},
        // Smart is looked for first.
        {named("Dynamic Smart"), "smart", "smart"},
        {named("New York"), "new_york", "unknown"},
        {named("🇺🇸 new york 2"), "new_york", "unknown"},
        {named("Tokyo"), "unknown", "unknown"},
        // A technical mode is direct whatever its name.
        {named("Smart", true), "direct", "direct"},
        // The service's logical modes are known by what they are, whatever they are called.
        {VpnMode(QuilLogicalModes::smartId, QStringLiteral("Умный ⚡"), QStringLiteral("vless://u@h.example:443"), false),
         "smart", "smart"},
        {VpnMode(QuilLogicalModes::dynamicId, QStringLiteral("Авто"), QStringLiteral("vless://u@h.example:443"), false),
         "dynamic", "dynamic"},
        {VpnMode(QuilLogicalModes::frankfurtVelmorId, QStringLiteral("FRA"), QStringLiteral("vless://u@h.example:443"),
                 false),
         "frankfurt", "frankfurt"},
    };
    for (const auto& c : cases) {
        // A case without a mode has no name to print, so it gets a text of its own for the failure
        // message.
        const std::string name = c.mode ? c.mode->name().toStdString() : "no mode";
        EXPECT_EQ(QuilHomeState::reportMode(c.mode), QString::fromLatin1(c.report)) << name;
        EXPECT_EQ(QuilHomeState::speedMode(c.mode), QString::fromLatin1(c.measurement)) << name;
    }
}

// The limit applies to the trimmed text: "  ab  " leaves two units and is refused, while "  abc
// \n" leaves three and goes out.
TEST_F(HomeReportPageTest, ATextShorterThanThreeUnitsShowsTheHintAndSendsNothing) {
    open();
    struct Case {
        QString text;
        bool sent;
    };
    const Case cases[] = {
        {QStringLiteral("  ab  "), false},
        {QString(), false},
        {QStringLiteral(" \n a\t"), false},
        // Counted in UTF-16 units: the emoji is two of them.
        {QStringLiteral("😀a"), true},
        {QStringLiteral("  abc \n"), true},
    };
    for (const auto& c : cases) {
        // Written into the state's draft and sent through the state, without the page's field or
        // button. This shows that the state enforces the limit itself.
        rig.state->reportDraft()->setPlainText(c.text);
        // The backend's list grows over the cases, so each one is measured against the count just
        // before it.
        const std::size_t before = rig.backend->reports.size();
        (void)test::startTask(rig.state->send());
        test::FakeClock::drain();
        if (!c.sent) {
            EXPECT_EQ(rig.backend->reports.size(), before) << c.text.toStdString();
            EXPECT_EQ(rig.state->reportNotice(), QuilHomeState::kReportTooShort) << c.text.toStdString();
            EXPECT_FALSE(page->notice()->isHidden());
            EXPECT_EQ(page->notice()->notice(), QuilHomeState::kReportTooShort);
            continue;
        }
        ASSERT_EQ(rig.backend->reports.size(), before + 1) << c.text.toStdString();
        EXPECT_EQ(rig.backend->reports.back().description, c.text.trimmed());
        // The refusal ends the send. Without it the state would still be sending, and the next
        // case would be turned away for that reason.
        rig.backend->refuse(ErrorPtr::make(DiagnosticsException(kNoticeSending)));
        test::FakeClock::drain();
    }
}

TEST_F(HomeReportPageTest, AConfirmedSendClearsTheFieldAndTypingTakesTheConfirmationAway) {
    open();
    EXPECT_EQ(page->modeName()->text(), rig.h.controller->selected()->name());
    type(QStringLiteral("  Не грузится видео  "));
    // The counter takes the text as typed, spaces included: 17 for the sentence and two at either
    // end make 21. What goes out is trimmed to 17.
    EXPECT_EQ(page->counter()->text(), QStringLiteral("21/300"));
    // The field gets the focus first, so that losing it when the send starts can be seen below.
    page->descriptionField()->setFocus();
    sendNow();

    ASSERT_EQ(rig.backend->reports.size(), 1u);
    const auto& sent = rig.backend->reports[0];
    EXPECT_EQ(sent.description, QStringLiteral("Не грузится видео"));
    EXPECT_EQ(sent.modeLabel, rig.h.controller->selected()->name());
    EXPECT_EQ(sent.context.vpnState, QStringLiteral("disconnected"));
    EXPECT_FALSE(sent.context.siteDiagnostic.has_value());
    // While it goes: everything that would change it is off.
    EXPECT_TRUE(rig.state->sending());
    EXPECT_FALSE(page->descriptionField()->isEnabled());
    EXPECT_FALSE(page->descriptionField()->hasFocus());
    EXPECT_FALSE(page->sendButton()->isEnabled());
    EXPECT_EQ(page->sendButton()->text(), QStringLiteral("Отправляем…"));
    EXPECT_FALSE(page->siteCheckButton()->isEnabled());
    // A second send waits for the first.
    test::runTask(rig.state->send());
    // The second call returned without reaching the backend, so the guard is in the state and does
    // not rely on the disabled button.
    EXPECT_EQ(rig.backend->reports.size(), 1u);

    rig.backend->confirm();
    test::FakeClock::drain();
    EXPECT_FALSE(rig.state->sending());
    EXPECT_TRUE(draft().isEmpty());
    EXPECT_FALSE(page->sentLine()->isHidden());
    EXPECT_EQ(page->sentLine()->text(), QStringLiteral("Сообщение отправлено."));
    EXPECT_TRUE(page->notice()->isHidden());
    EXPECT_EQ(page->sendButton()->text(), QStringLiteral("Отправить сообщение"));
    EXPECT_TRUE(page->descriptionField()->isEnabled());
    EXPECT_EQ(page->counter()->text(), QStringLiteral("0/300"));

    // One character is enough to take the confirmation away, since the line speaks of the report
    // already sent and not of the new text.
    type(QStringLiteral("x"));
    EXPECT_FALSE(rig.state->reportSent());
    EXPECT_TRUE(page->sentLine()->isHidden());
}

TEST_F(HomeReportPageTest,
       TheSendingStateIsPaintedBeforeTheReportGoesAndClicksMeanwhileSendNothing) {
    open();
    type(QStringLiteral("Видео не грузится"));
    // Put in place after the text is typed and before the click, so it notes the paints of the
    // button that follow.
    const auto* painted = new PaintedTexts(page->sendButton());
    // Empty until the backend is reached. That tells "no report arrived" from "a report arrived
    // and nothing had been painted".
    std::optional<std::vector<QString>> paintedBeforeReport;
    // Runs at the moment the report reaches the backend. The list is copied there, because paints
    // that come later would hide a sending state shown too late.
    rig.backend->onReport = [&]() {
        paintedBeforeReport = painted->texts;
        // The user clicks again while the app works towards the request.
        queueClick(page->sendButton());
    };

    page->sendButton()->click();
    // Right after the click, before anything else has run.
    EXPECT_TRUE(rig.state->sending());
    EXPECT_EQ(page->sendButton()->text(), QStringLiteral("Отправляем…"));
    EXPECT_FALSE(page->sendButton()->isEnabled());
    EXPECT_FALSE(page->descriptionField()->isEnabled());

    test::waitUntil([&]() { return rig.backend->reporting(); });
    ASSERT_TRUE(paintedBeforeReport.has_value());
    // The screen showed the sending state before the report's own work began.
    EXPECT_NE(std::ranges::find(*paintedBeforeReport, QStringLiteral("Отправляем…")),
              paintedBeforeReport->end());
    // The queued click is delivered here, while the report is still open. By then the button is
    // disabled and ignores it.
    test::FakeClock::drain();
    // Two more ways to press: the button's own click(), and a mouse click at its place in the
    // window, which goes where the window system would send it.
    page->sendButton()->click();
    (void)test::clickAt(
        rig.window, page->sendButton()->mapTo(&rig.window, page->sendButton()->rect().center()));
    test::FakeClock::drain();
    EXPECT_EQ(rig.backend->reports.size(), 1u);

    rig.backend->confirm();
    test::FakeClock::drain();
    // Counted again after the confirmation: the presses made meanwhile must not have been stored
    // up and sent once the button is enabled.
    EXPECT_EQ(rig.backend->reports.size(), 1u);
    EXPECT_FALSE(page->sentLine()->isHidden());
    EXPECT_TRUE(page->notice()->isHidden());
}

TEST_F(HomeReportPageTest, TheLatestOutcomeAloneShows) {
    // A send of the field as it stands: emptied by a confirmed send, or kept by a failure.
    enum class Step { confirm, refuse, sendAgain, sendShort };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<QString> notice;  // at the end; the sent line shows when there is none
    };
    // One error object serves several refusals; the state takes its text as the notice.
    const ErrorPtr refused = ErrorPtr::make(DiagnosticsException(kNoticeSending));
    // Each case is a path to one final outcome, and the cases run on the same page one after
    // another, so what the last one left on view must not matter either.
    const Case cases[] = {
        {"the emptied field sent again after a confirmed send",
         {Step::confirm, Step::sendAgain},
         QuilHomeState::kReportTooShort},
        {"a confirmed send after a failure", {Step::refuse, Step::confirm}, std::nullopt},
        {"a failure after a confirmed send", {Step::confirm, Step::refuse}, kNoticeSending},
        {"too short after a failure",
         {Step::refuse, Step::sendShort},
         QuilHomeState::kReportTooShort},
    };
    open();
    for (const auto& c : cases) {
        for (const Step step : c.steps) {
            switch (step) {
                case Step::confirm:
                case Step::refuse:
                    // A confirmed send empties the field and a refused one keeps its text, so new
                    // text is put in only if too little is left. In the case of a refusal followed
                    // by a confirmation, the 11 characters of the first send go out again.
                    if (draft().trimmed().size() < QuilHomeState::kReportMinLength) {
                        rig.state->reportDraft()->setPlainText(QStringLiteral("Не работает"));
                    }
                    sendNow();
                    ASSERT_TRUE(rig.backend->reporting()) << c.name;
                    // A new send takes away what the last one showed.
                    EXPECT_TRUE(page->notice()->isHidden()) << c.name;
                    EXPECT_TRUE(page->sentLine()->isHidden()) << c.name;
                    if (step == Step::confirm) {
                        rig.backend->confirm();
                    } else {
                        rig.backend->refuse(refused);
                    }
                    break;
                // Sends whatever is in the field. In its one case a confirmed send comes before
                // it, so the field is empty and the hint about the length appears in place of the
                // confirmation.
                case Step::sendAgain:
                    sendNow();
                    break;
                case Step::sendShort:
                    rig.state->reportDraft()->setPlainText(QStringLiteral(" ab "));
                    sendNow();
                    break;
            }
            test::FakeClock::drain();
            // Checked after each step and not just at the end: the notice and the confirmation
            // must not stand on the page together at any stage.
            EXPECT_FALSE(!page->notice()->isHidden() && !page->sentLine()->isHidden()) << c.name;
        }
        // The state and the page are checked side by side, because a page that missed a change
        // could disagree with a state that is right.
        EXPECT_EQ(rig.state->reportNotice(), c.notice) << c.name;
        EXPECT_EQ(page->notice()->isHidden(), !c.notice.has_value()) << c.name;
        EXPECT_EQ(rig.state->reportSent(), !c.notice.has_value()) << c.name;
        EXPECT_EQ(page->sentLine()->isHidden(), c.notice.has_value()) << c.name;
    }
}

TEST_F(HomeReportPageTest, AFailureKeepsTheTextAndSaysWhyUntilTheNextEdit) {
    struct Case {
        const char* name;
        ErrorPtr failure;
        QString notice;
    };
    // The client's own sentence is shown word for word. The text of another exception, here
    // "socket", is not meant for the user and gives way to a general one.
    const Case cases[] = {
        {"the client's sentence", ErrorPtr::make(DiagnosticsException(kNoticeSending)), kNoticeSending},
        {"another failure", ErrorPtr::make(std::runtime_error("socket")), QuilHomeState::kReportFailed},
    };
    open();
    type(QStringLiteral("Сайт не открывается"));
    // The text is typed once, before the loop. The second send works only because the first
    // failure kept it.
    for (const auto& c : cases) {
        sendNow();
        rig.backend->refuse(c.failure);
        test::FakeClock::drain();
        EXPECT_EQ(draft(), QStringLiteral("Сайт не открывается")) << c.name;
        EXPECT_EQ(rig.state->reportNotice(), c.notice) << c.name;
        EXPECT_EQ(page->notice()->notice(), c.notice) << c.name;
        EXPECT_FALSE(page->notice()->isHidden()) << c.name;
        EXPECT_TRUE(page->sentLine()->isHidden()) << c.name;
        EXPECT_TRUE(page->descriptionField()->isEnabled()) << c.name;
    }
    type(QStringLiteral("!"));
    EXPECT_FALSE(rig.state->reportNotice().has_value());
    EXPECT_TRUE(page->notice()->isHidden());
}

TEST_F(HomeReportPageTest, ClosingThePageWhileSendingLetsTheSendFinishAndTheReopenedPageShowsIt) {
    open();
    type(QStringLiteral("Медленно работает"));
    sendNow();
    // The page goes while the backend still holds the report. The send belongs to the state, so it
    // carries on and its outcome waits there for the next page.
    rig.navigator->pop();
    test::FakeClock::drain();
    rig.backend->confirm();
    test::FakeClock::drain();
    open();
    EXPECT_FALSE(page->sentLine()->isHidden());
    EXPECT_TRUE(page->descriptionField()->toPlainText().isEmpty());

    // The text typed into one page is the next page's, and stops at 300 characters.
    type(QString(310, QChar(0x0416)));
    rig.navigator->pop();
    test::FakeClock::drain();
    open();
    // Of the 310 characters typed, 300 remain. The letter is one UTF-16 unit long, so units and
    // characters agree here. The text has come through the state, since the first page has been
    // closed.
    EXPECT_EQ(page->descriptionField()->toPlainText(), QString(300, QChar(0x0416)));
    EXPECT_EQ(page->counter()->text(), QStringLiteral("300/300"));
}

TEST_F(HomeReportPageTest, TheContextFieldByField) {
    // The context is taken with no report page open, so none of it can depend on the page.
    rig.h.connect();
    const WallTime since = *rig.h.controller->connectedAt();
    rig.h.controller->traffic(1'250'000.0, 250'000.0);
    // The seconds are cut and not rounded, so the 700 ms must not add one: a session of 90.7 s
    // counts as 90.
    rig.view.clock.advance(std::chrono::milliseconds(90'700));
    const ReportContext context = rig.state->captureReportContext();
    const QuilController& controller = *rig.h.controller;

    EXPECT_EQ(context.vpnState, QStringLiteral("connected"));
    EXPECT_EQ(context.capturedAt, rig.view.clock.now());
    EXPECT_EQ(context.sessionStartedAt, since);
    EXPECT_EQ(context.sessionElapsedSeconds,
              std::chrono::duration_cast<std::chrono::seconds>(rig.view.clock.now() - since).count());
    ASSERT_TRUE(controller.activeMode().has_value());
    // The selected and the active mode are separate fields, as the user can select one mode while
    // another carries the connection. Both are given as report codes, not as names.
    EXPECT_EQ(context.selectedMode, QuilHomeState::reportMode(controller.selected()));
    EXPECT_EQ(context.activeMode, QuilHomeState::reportMode(controller.activeMode()));
    EXPECT_EQ(context.screenWidth, rig.window.width());
    EXPECT_EQ(context.screenHeight, rig.window.height());
    EXPECT_EQ(context.pixelRatio, rig.window.devicePixelRatioF());
    EXPECT_EQ(context.trafficDownloadMbps, controller.downloadMbps());
    EXPECT_EQ(context.trafficUploadMbps, controller.uploadMbps());
    // Needed besides the two comparisons above, which would also hold if both sides were empty.
    EXPECT_TRUE(context.trafficDownloadMbps.has_value());
    const auto link = LinkUri::parse(controller.activeMode()->uri());
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(context.host, link->host);
    // The port is passed on only if the link spells it out. A default that the parser filled in
    // would otherwise look like something the link says.
    EXPECT_EQ(context.port, link->portWritten ? std::optional<qint64>(*link->port) : std::nullopt);
    EXPECT_EQ(context.transportProtocol, link->scheme);
    ASSERT_TRUE(context.catalogUpdatedAt.has_value());
    // The two sides keep time in different types, so they are compared as milliseconds since the
    // epoch.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(context.catalogUpdatedAt->time_since_epoch()).count(),
              controller.ownedSnapshot()->updatedAt.toMSecsSinceEpoch());
    EXPECT_FALSE(context.siteDiagnostic.has_value());
}

TEST_F(HomeReportPageTest, WithNoModeTheContextNamesNoneAndAPortlessLinkGivesHostAndProtocol) {
    QuilControllerTestAccess::seed(*rig.h.controller, std::nullopt, std::nullopt);
    open();
    EXPECT_EQ(page->modeName()->text(), QStringLiteral("Не выбран"));
    ReportContext context = rig.state->captureReportContext();
    // The selected mode has a code for "none", while the active mode and what depends on a link or
    // a session stay empty.
    EXPECT_EQ(context.selectedMode, QStringLiteral("unknown"));
    EXPECT_EQ(context.activeMode, std::nullopt);
    EXPECT_EQ(context.host, std::nullopt);
    EXPECT_EQ(context.port, std::nullopt);
    EXPECT_EQ(context.transportProtocol, std::nullopt);
    EXPECT_EQ(context.sessionStartedAt, std::nullopt);
    EXPECT_EQ(context.sessionElapsedSeconds, std::nullopt);

    // The page is already open, so the name in the next check also shows that it follows a change
    // of the selection.
    selectExtraMode(VpnMode(QStringLiteral("ny"), QStringLiteral("🇺🇸 New York"), kPortlessLink, false));
    EXPECT_EQ(page->modeName()->text(), QStringLiteral("🇺🇸 New York"));
    context = rig.state->captureReportContext();
    EXPECT_EQ(context.selectedMode, QStringLiteral("new_york"));
    EXPECT_EQ(context.host, QStringLiteral("ny.quilvpn-test.net"));
    EXPECT_EQ(context.port, std::nullopt);
    EXPECT_EQ(context.transportProtocol, QStringLiteral("vless"));
    // The same mode gives different codes by purpose: a speed measurement does not know New York,
    // while a site check uses the code of the reports.
    EXPECT_EQ(QuilHomeState::speedContext(*rig.h.controller).mode, QStringLiteral("unknown"));
    EXPECT_EQ(QuilHomeState::siteContext(*rig.h.controller).mode, QStringLiteral("new_york"));
}

// What the support origin received as the report's form, decoded.
std::string submitted(const test::TestOrigin& origin) {
    std::string body;
    for (const auto& request : origin.requests()) {
        if (request.path == "/support/submit") {
            // In a form a space is written as a plus sign, and a real plus as %2B. The signs are
            // therefore replaced before the percent codes are decoded; the other way round, a real
            // plus would turn into a space.
            body = QUrl::fromPercentEncoding(QByteArray::fromStdString(request.body).replace('+', ' ')).toStdString();
        }
    }
    return body;
}

// The full path, from the button through the HTTP client and TLS to a server in the test. It shows
// that the page understands what the client makes of real answers.
TEST(HomeReportThroughTheSupportClientTest, TheServiceConfirmsOneReportAndRefusesTheNext) {
    const QString host = QStringLiteral("api.quilvpn.example");
    test::TestOrigin origin(test::TestOrigin::Transport::tls, {host.toStdString()});
    // The client fetches the form before it submits, so the origin needs an answer for that as
    // well as for the submission.
    origin.script("/support/", test::validSupportForm());
    test::ScriptedReply thanks = test::ScriptedReply::ok(
        "<!doctype html><div class=\"card thanks\"><p>Сообщение отправлено.</p></div>");
    thanks.contentType = "text/html; charset=utf-8";
    // The answers are given out in order: the first submission is thanked, the second gets status
    // 500.
    origin.script("/support/submit", {thanks, test::ScriptedReply::withStatus(500)});

    test::HomeStateRig rig;
    auto dependencies = test::supportClientDependencies(origin, host, rig.view.clock);
    // The coroutine captures nothing, so it holds no reference that could end before it does.
    dependencies.deviceSnapshot = []() -> QCoro::Task<nlohmann::ordered_json> { co_return test::sampleDeviceSnapshot(); };
    // The backend is put into the rig before start(), which builds the state.
    rig.diagnostics = std::make_shared<HttpDiagnosticsBackend>(std::move(dependencies));
    QuilHomeState& state = rig.start();
    auto* page = new HomeReportPage(state);
    (void)rig.navigator->push(page, {QStringLiteral("/report")});
    const QString mode = rig.h.controller->selected()->name();

    page->descriptionField()->insertPlainText(QStringLiteral("  Не грузится видео  "));
    page->sendButton()->click();
    // The answer comes over a real connection, so draining once is not enough; the loop has to
    // turn until the send has ended.
    ASSERT_TRUE(test::spinUntil([&]() { return !state.sending(); }));
    EXPECT_EQ(state.reportNotice(), std::nullopt);
    EXPECT_FALSE(page->sentLine()->isHidden());
    EXPECT_TRUE(page->descriptionField()->toPlainText().isEmpty());
    const std::string body = submitted(origin);
    EXPECT_NE(body.find("Не грузится видео"), std::string::npos) << body.substr(0, 400);
    // The report names the mode by its full name, as read from the controller before sending, and
    // not by its code.
    EXPECT_NE(body.find(("Режим: " + mode).toStdString()), std::string::npos) << body.substr(0, 400);

    page->descriptionField()->insertPlainText(QStringLiteral("Сайт не открывается"));
    page->sendButton()->click();
    ASSERT_TRUE(test::spinUntil([&]() { return !state.sending(); }));
    EXPECT_EQ(state.reportNotice(), QStringLiteral("Сервер не принял запрос. Попробуйте позже."));
    EXPECT_FALSE(page->notice()->isHidden());
    EXPECT_TRUE(page->sentLine()->isHidden());
    // The refusal has to leave the text for another try. The first report emptied the field, so
    // what stands here is the second text alone.
    EXPECT_EQ(page->descriptionField()->toPlainText(), QStringLiteral("Сайт не открывается"));
    // One submission for each press: the client did not try again by itself after the status 500.
    EXPECT_EQ(origin.hits("/support/submit"), 2);
}

// Set QUIL_HOME_PAGE_GRABS=<folder> to keep the pictures.
TEST_F(HomeReportPageTest, ThePageAtRestWhileSendingAndWithANotice) {
    const QByteArray grabs = qgetenv("QUIL_HOME_PAGE_GRABS");
    // Each call builds a new page over the same state, takes its picture and deletes it with its
    // frame. Afterwards the member points to a deleted page, so what follows has to work through
    // the state.
    const auto keep = [&](const QString& name) {
        auto* frame = new QWidget();
        frame->setAttribute(Qt::WA_DontShowOnScreen);
        auto* layout = new QVBoxLayout(frame);
        layout->setContentsMargins(24, 24, 24, 24);
        page = new HomeReportPage(*rig.state, frame);
        layout->addWidget(page);
        const QSize size(460, 760);
        frame->resize(size);
        frame->show();
        test::FakeClock::drain();
        // Rendered even when no folder is set, so the painting code runs in each state on an
        // ordinary run too.
        const QImage image = test::renderWidget(*frame, size);
        if (!grabs.isEmpty()) {
            image.save(QString::fromLocal8Bit(grabs) + QStringLiteral("/report-") + name + QStringLiteral(".png"));
        }
        // The field shows five lines at rest and grows to eight at most.
        const int line = page->descriptionField()->fontMetrics().lineSpacing();
        // Measured in lines of the field's own font, so the bounds hold whatever size the font
        // has. They apply in all four states, including the one with far more text than fits.
        EXPECT_GE(page->descriptionField()->height(), 5 * line) << name.toStdString();
        EXPECT_LE(page->descriptionField()->height(), 8 * line + 60) << name.toStdString();
        delete frame;
    };
    keep(QStringLiteral("rest"));
    rig.state->reportDraft()->setPlainText(QStringLiteral("Не загружается видео на одном сайте, остальные работают."));
    (void)test::startTask(rig.state->send());
    keep(QStringLiteral("sending"));
    // The refusal ends the send started above and leaves its sentence as the notice for the next
    // picture.
    rig.backend->refuse(ErrorPtr::make(DiagnosticsException(
        QStringLiteral("Сообщение не принято. Текст сохранён — попробуйте позже."))));
    test::FakeClock::drain();
    keep(QStringLiteral("notice"));
    // Forty line breaks make 41 lines, well above eight, so the field has to stop growing and
    // scroll instead.
    rig.state->reportDraft()->setPlainText(QString(40, QLatin1Char('\n')));
    keep(QStringLiteral("long"));
}

}  // namespace
}  // namespace quil
