/*
 * Opens real dialogs on a root navigator and answers them through their own widgets, checking that
 * the waiting caller gets the user's choice. A dialog call is started as a task that stays pending
 * until the dialog closes, so a test starts it, waits for the dialog, acts on it and only then
 * awaits the answer. The navigator is found through the global rootNavKey, which the fixture
 * attaches before each test and detaches afterwards. Links go to a launcher that only records
 * them.
 */
#include "app/features/dialogs/dialog_notifier.h"

#include "app/core/container/container.h"
#include "app/core/localization/app_locale.h"
#include "app/core/localization/translations_provider.h"
#include "app/core/utils/url_launcher_provider.h"
#include "app/features/dialogs/custom_alert_dialog.h"
#include "app/features/dialogs/link_focus_target.h"
#include "app/features/dialogs/warp_license_dialog.h"
#include "app/features/root/root_nav_key.h"
#include "app/gen/translations.h"
#include "tests/support/async_test_util.h"
#include "tests/support/english_translations.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

namespace quil {
namespace {

// Stands in for the system browser and reports success for each address, so opening a link has no
// effect outside the test.
class RecordingLauncher final : public UrlLauncher {
public:
    bool canLaunch(const QString&) override { return true; }
    // QCoro tasks start at once and this one awaits nothing, so the address is recorded before the
    // call returns.
    QCoro::Task<bool> launch(const QString& address) override {
        opened << address;
        co_return true;
    }
    QStringList opened;
};

std::shared_ptr<const Translations> english() {
    return test::englishTranslations();
}

class DialogNotifierTest : public ::testing::Test {
public:
    void SetUp() override {
        m_navigator.resize(800, 600);
        m_navigator.show();
        // Keyboard focus needs an active window; without one the hasFocus checks could fail even
        // though setFocus was called.
        QApplication::setActiveWindow(&m_navigator);
        rootNavKey.attach(&m_navigator);
    }
    // Runs before the members are destroyed, so the global key does not keep a pointer to a dead
    // navigator.
    void TearDown() override { rootNavKey.attach(nullptr); }

    // Returns the newest dialog. If one is already open the wait ends at once, so a test that
    // stacks a second dialog must wait for the count instead.
    DialogView* waitForDialog() {
        test::waitUntil([&]() { return !m_navigator.dialogs().empty(); });
        // Lets pending show and layout events run, so that the dialog's geometry can be used for
        // presses.
        QCoreApplication::processEvents();
        return m_navigator.dialogs().back();
    }

    // The point is in the widget's own coordinates. The event goes straight to that widget, even
    // where a child covers the point, so the widget itself has to work out what was hit.
    void pressOn(QWidget* widget, QPoint at) {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), widget->mapToGlobal(QPointF(at)), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &press);
    }

    // Sends a release without a press before it, because the links react to releases.
    static void release(QWidget* widget, int key) {
        QKeyEvent event(QEvent::KeyRelease, key, Qt::NoModifier);
        QApplication::sendEvent(widget, &event);
    }

    std::shared_ptr<RecordingLauncher> m_launcher = std::make_shared<RecordingLauncher>();
    // Declared after the launcher, which its overrides read, and before the notifier, which is
    // read from it.
    Container m_container{{.overrides = {translationsProvider.overrideWithValue(english()),
                                         urlLauncherProvider.overrideWithValue(m_launcher)}}};
    std::shared_ptr<DialogNotifier> m_dialogs = m_container.read(dialogNotifierProvider);
    RootNavigator m_navigator;
};

TEST_F(DialogNotifierTest, WithoutARootNothingIsShownAndNothingIsAnswered) {
    // Undoes what the fixture attached, to reach the case of no navigator.
    rootNavKey.attach(nullptr);
    // The call must finish by itself with false, since there is no dialog that could be closed to
    // end it.
    EXPECT_FALSE(test::runTask(m_dialogs->showWarpLicense()));
    test::runTask(m_dialogs->showCustomAlertFromErr({QStringLiteral("Title"), QStringLiteral("Message")}));
    EXPECT_TRUE(m_navigator.dialogs().empty());
}

TEST_F(DialogNotifierTest, WarpLicenseAnswersWhatTheUserChose) {
    struct Case {
        const char* name;
        // The test is passed in so that the "outside" case can use pressOn; it presses at (2, 2),
        // near the corner of the dialog's parent.
        std::function<void(DialogNotifierTest&, WarpLicenseDialog&)> act;
        bool expected;
    };
    const std::vector<Case> cases{
        {"agree", [](auto&, WarpLicenseDialog& dialog) { dialog.agreeButton()->click(); }, true},
        {"decline", [](auto&, WarpLicenseDialog& dialog) { dialog.declineButton()->click(); }, false},
        {"outside", [](DialogNotifierTest& t, WarpLicenseDialog& dialog) { t.pressOn(dialog.parentWidget(), {2, 2}); },
         false},
    };
    for (const Case& c : cases) {
        auto answer = test::startTask(m_dialogs->showWarpLicense());
        auto* dialog = dynamic_cast<WarpLicenseDialog*>(waitForDialog());
        ASSERT_NE(dialog, nullptr) << c.name;
        // A press on the dialog itself is not a press outside it.
        pressOn(dialog->parentWidget(), dialog->geometry().center());
        // The press at the dialog's centre was sent to the parent too, so only its position keeps
        // the dialog open.
        EXPECT_FALSE(answer.isReady()) << c.name;
        c.act(*this, *dialog);
        EXPECT_EQ(test::waitReady(answer), c.expected) << c.name;
        // The cases share one navigator, so a dialog left behind would be picked up by the next
        // case.
        EXPECT_TRUE(m_navigator.dialogs().empty()) << c.name;
    }
    // None of the ways to answer may open a link.
    EXPECT_TRUE(m_launcher->opened.isEmpty());
}

TEST_F(DialogNotifierTest, LinksOpenOnEnterOrSelectAndTabOnlyMovesFocus) {
    auto answer = test::startTask(m_dialogs->showWarpLicense());
    auto* dialog = dynamic_cast<WarpLicenseDialog*>(waitForDialog());
    ASSERT_NE(dialog, nullptr);
    LinkFocusTarget* terms = dialog->focusTarget(WarpLicenseDialog::kTermsKey);
    LinkFocusTarget* privacy = dialog->focusTarget(WarpLicenseDialog::kPrivacyKey);
    const QString termsPage = QStringLiteral("https://warp.quilvpn.example/application/terms/");
    EXPECT_EQ(dialog->address(WarpLicenseDialog::kPrivacyKey),
              QStringLiteral("https://warp.quilvpn.example/application/privacypolicy/"));

    terms->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(terms->hasFocus());
    EXPECT_EQ(dialog->linkColor(WarpLicenseDialog::kTermsKey), WarpLicenseDialog::kFocusedColor);
    // The colour is written into the label's text, so a focus change has to rebuild that text and
    // not just the stored colour.
    EXPECT_TRUE(dialog->description()->text().contains(WarpLicenseDialog::kFocusedColor));

    // Each of the three keys must open the page once, which gives three equal entries below.
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Enter), int(Qt::Key_Select)}) {
        release(terms, key);
    }
    test::waitUntil([&]() { return m_launcher->opened.size() == 3; });
    EXPECT_EQ(m_launcher->opened, (QStringList{termsPage, termsPage, termsPage}));
    // Opening a link does not answer the question; the dialog stays up.
    EXPECT_FALSE(answer.isReady());

    // Tab moves on to the privacy link and opens nothing, on its press or its release.
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(terms, &tab);
    // In real use the release arrives at the link that has just gained focus, so it is tried there
    // as well as on the link that was left.
    release(privacy, Qt::Key_Tab);
    release(terms, Qt::Key_Tab);
    // Gives a wrongly started launch time to show up before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(privacy->hasFocus());
    EXPECT_EQ(dialog->linkColor(WarpLicenseDialog::kTermsKey), WarpLicenseDialog::kLinkColor);
    EXPECT_EQ(dialog->linkColor(WarpLicenseDialog::kPrivacyKey), WarpLicenseDialog::kFocusedColor);
    EXPECT_EQ(m_launcher->opened.size(), 3);

    // Key presses are left alone: only releases open.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(privacy, &press);
    QCoreApplication::processEvents();
    EXPECT_EQ(m_launcher->opened.size(), 3);

    // Closes the dialog so that the pending task ends inside the test.
    dialog->declineButton()->click();
    EXPECT_FALSE(test::waitReady(answer));
}

// A failure without a message shows its title as the message and gets no title: "Unexpected
// failure" alone moves into the body.
TEST_F(DialogNotifierTest, AlertShowsTheFailureAndClosesWithOk) {
    struct Case {
        FailurePresentation presentation;
        std::optional<QString> title;
        QString message;
    };
    const std::vector<Case> cases{
        {{QStringLiteral("Invalid configuration"), QStringLiteral("Line 3 is broken")},
         QStringLiteral("Invalid configuration"),
         QStringLiteral("Line 3 is broken")},
        {{QStringLiteral("Unexpected failure"), std::nullopt}, std::nullopt, QStringLiteral("Unexpected failure")},
    };
    for (const Case& c : cases) {
        auto closed = test::startTask(m_dialogs->showCustomAlertFromErr(c.presentation));
        auto* alert = dynamic_cast<CustomAlertDialog*>(waitForDialog());
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->title(), c.title);
        EXPECT_EQ(alert->message(), c.message);
        // Without a title the label must be missing altogether, not merely empty.
        EXPECT_EQ(alert->findChild<QLabel*>(QStringLiteral("title")) != nullptr, c.title.has_value());
        EXPECT_EQ(alert->findChild<QLabel*>(QStringLiteral("message"))->text(), c.message);
        EXPECT_EQ(alert->okButton()->text(), QStringLiteral("OK"));
        // The task must still be waiting here; it may finish only through the OK button.
        EXPECT_FALSE(closed.isReady());
        alert->okButton()->click();
        test::waitReady(closed);
        EXPECT_TRUE(m_navigator.dialogs().empty());
    }
}

TEST_F(DialogNotifierTest, StackedDialogsAnswerTheirOwnCallers) {
    auto first = test::startTask(m_dialogs->showWarpLicense());
    auto* bottom = dynamic_cast<WarpLicenseDialog*>(waitForDialog());
    auto second = test::startTask(m_dialogs->showWarpLicense());
    // Waits for two dialogs, because waitForDialog would return straight away with the first one.
    test::waitUntil([&]() { return m_navigator.dialogs().size() == 2; });
    auto* top = dynamic_cast<WarpLicenseDialog*>(m_navigator.dialogs().back());
    ASSERT_NE(top, bottom);
    // The two dialogs get opposite answers, so an answer delivered to the wrong caller would be
    // noticed.
    top->agreeButton()->click();
    EXPECT_TRUE(test::waitReady(second));
    // Closing the upper dialog must not end the wait of the lower one.
    EXPECT_FALSE(first.isReady());
    bottom->declineButton()->click();
    EXPECT_FALSE(test::waitReady(first));
}

}  // namespace
}  // namespace quil
