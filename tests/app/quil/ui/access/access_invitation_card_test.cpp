/*
 * Checks the invitation card against a scripted service: what it shows, what it shares and when it
 * polls. The fixture activates an access first, so each test begins with an activated user, and
 * the card then asks for its invitation when shown. Requests need the real event loop while poll
 * intervals run on the fake clock, so tests advance the clock and then wait for the access to be
 * idle. Polls are counted from the requests the scripted origin received.
 */
#include "app/quil/ui/access/access_invitation_card.h"

#include "app/features/root/root_navigator.h"
#include "app/core/view/progress_spinner.h"
#include "app/quil/ui/share_sheet.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "tests/support/access_api_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/golden_image.h"
#include "tests/support/qr_decode.h"
#include "tests/support/view_test_environment.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::AccessApiFixture;
using test::invitationLinkOf;
using test::invitationReply;

// Texts and origins grow together, so equal indexes belong to one share call. The origins are bare
// pointers for comparison and aren't owned.
class RecordingShareSheet final : public ShareSheet {
public:
    void share(const QString& text, QWidget* origin) override {
        texts << text;
        origins << origin;
    }
    QStringList texts;
    QList<QWidget*> origins;
};

// The card as wide as the settings page would lay it out.
QSize settingsWidth(QWidget& card) {
    // Where the layout depends on width, the height is computed for 360 and then raised to the
    // size hint if that is larger: 300 for the width and a hint of 340 give 340.
    const int height = card.hasHeightForWidth() ? card.heightForWidth(360) : card.sizeHint().height();
    return {360, std::max(height, card.sizeHint().height())};
}

// A reply the origin cuts off: the service acted, the answer never arrives.
test::ScriptedReply lost(test::ScriptedReply reply) {
    reply.cutAfter = 5;
    return reply;
}

class AccessInvitationCardTest : public ::testing::Test {
protected:
    AccessInvitationCardTest() {
        // Replies are scripted before the access sends its first request. The activation uses link
        // '1' and the service answers with invitation 'a', so a test can tell the user's own
        // invitation from the one that was redeemed.
        api.origin.script(AccessApiFixture::path("activate"), test::sessionReply(test::kAccessUser, true));
        api.origin.script(AccessApiFixture::path("invitation"), invitationReply('a'));
        access = api.makeAccess();
        test::waitReady(access->initialize());
        EXPECT_TRUE(test::waitReady(access->activate(invitationLinkOf('1'), QStringLiteral("Анна"))));
    }

    // Without a parent the caller owns the card; with one, Qt deletes it along with the parent.
    AccessInvitationCard* makeCard(QWidget* parent = nullptr) {
        return new AccessInvitationCard(access, view.environment, shareSheet, parent);
    }

    // The card's requests for the current invitation so far: a refresh of the test's own, queued
    // behind any the card asked for, lets those finish first.
    int polls() {
        test::waitReady(access->refreshInvitation());
        ++ownRefreshes;
        // Each call adds one request and one to ownRefreshes, which cancel out. After one card
        // poll and the first call, 2 - 1 gives 1; after another poll and call, 4 - 2 gives 2.
        return static_cast<int>(api.requestsTo("invitation").size()) - ownRefreshes;
    }

    // A null image means the code is absent or hidden. isVisibleTo asks about visibility relative
    // to the card, so it doesn't depend on a window being on screen.
    QImage codeImage(AccessInvitationCard& card) {
        QWidget* code = card.findChild<QWidget*>(QStringLiteral("access-invitation-qr"));
        return code && code->isVisibleTo(&card) ? code->grab().toImage() : QImage();
    }

    // Members are destroyed in reverse order, so the fixture lets go of access before the view
    // environment and the api it was made from.
    AccessApiFixture api;
    QuilThemeInstallation theme;
    test::ViewTestEnvironment view;
    std::shared_ptr<PersonalAccess> access;
    std::shared_ptr<RecordingShareSheet> shareSheet = std::make_shared<RecordingShareSheet>();
    int ownRefreshes = 0;
};

TEST_F(AccessInvitationCardTest, ShowsTheInvitationAsAQrCodeThatScansBackAndSharesIt) {
    std::unique_ptr<AccessInvitationCard> card(makeCard());
    // show() still delivers its events and lays the card out, but no window appears on the
    // desktop.
    card->setAttribute(Qt::WA_DontShowOnScreen);
    card->resize(settingsWidth(*card));
    EXPECT_EQ(polls(), 0) << "nothing before it is shown";
    card->show();
    // Showing the card starts a request, so the button and code are read only after it has
    // finished.
    ASSERT_TRUE(test::spinUntil([&] { return access->canShare() && !access->busy(); }));

    auto* share = card->findChild<QPushButton*>(QStringLiteral("access-invitation-share"));
    EXPECT_TRUE(share->isEnabled());
    EXPECT_EQ(share->text(), QStringLiteral("Поделиться ссылкой"));
    EXPECT_FALSE(share->icon().isNull());
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("access-invitation-title"))->text(),
              QStringLiteral("Пригласить в Quilmar"));
    EXPECT_FALSE(card->findChild<ProgressSpinner*>()->isVisibleTo(card.get()));
    EXPECT_FALSE(card->findChild<QLabel*>(QStringLiteral("access-invitation-message"))->isVisibleTo(card.get()));

    QWidget* code = card->findChild<QWidget*>(QStringLiteral("access-invitation-qr"));
    EXPECT_EQ(code->size(), QSize(224, 224));
    EXPECT_EQ(code->accessibleName(), QStringLiteral("QR-код одноразового приглашения"));
    // Decodes the pixels the card really painted, so wrong contrast, margins or scaling would fail
    // here as well as a wrong link.
    const auto reading = test::readQrCode(codeImage(*card));
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->text, invitationLinkOf('a'));

    share->click();
    EXPECT_EQ(shareSheet->texts, QStringList{invitationLinkOf('a')});
    EXPECT_EQ(shareSheet->origins.value(0), share) << "anchored at the button";

    // Optional output for looking at the card: with the variable set to a folder, a picture is
    // saved there. Nothing is asserted about it.
    if (const QByteArray grabs = qgetenv("QUIL_ACCESS_GRABS"); !grabs.isEmpty()) {
        test::renderWidget(*card, settingsWidth(*card)).save(QString::fromLocal8Bit(grabs) + QStringLiteral("/card.png"));
    }
}

TEST_F(AccessInvitationCardTest, ASpinnerStandsInForTheCodeWhileAReplacementIsPending) {
    std::unique_ptr<AccessInvitationCard> card(makeCard());
    card->setAttribute(Qt::WA_DontShowOnScreen);
    card->resize(settingsWidth(*card));
    card->show();
    ASSERT_TRUE(test::spinUntil([&] { return access->canShare() && !access->busy(); }));

    // The first replacement reply is cut off and the second arrives whole, both with invitation
    // 'b'.
    api.origin.script(AccessApiFixture::path("invitation/replace"),
                      std::vector{lost(invitationReply('b')), invitationReply('b')});
    EXPECT_FALSE(test::waitReady(access->replaceInvitation()));
    // Invitation 'a' is still held, but the service may already have replaced it. The card
    // therefore must not offer it, neither as a code nor through the button.
    ASSERT_TRUE(access->invitation()) << "an older invitation is still known";
    auto* share = card->findChild<QPushButton*>(QStringLiteral("access-invitation-share"));
    auto* spinner = card->findChild<ProgressSpinner*>();
    auto* message = card->findChild<QLabel*>(QStringLiteral("access-invitation-message"));
    EXPECT_TRUE(spinner->isVisibleTo(card.get()));
    EXPECT_TRUE(codeImage(*card).isNull());
    EXPECT_FALSE(share->isEnabled());
    EXPECT_TRUE(message->isVisibleTo(card.get()));
    EXPECT_EQ(message->text(), QStringLiteral("Не удалось связаться с сервером. Попробуйте ещё раз."));
    if (const QByteArray grabs = qgetenv("QUIL_ACCESS_GRABS"); !grabs.isEmpty()) {
        test::renderWidget(*card, settingsWidth(*card))
            .save(QString::fromLocal8Bit(grabs) + QStringLiteral("/card-pending.png"));
    }
    // click() on a disabled button does nothing, so no outdated link gets out.
    share->click();
    EXPECT_TRUE(shareSheet->texts.isEmpty());

    view.clock.advance(3s);  // the next poll finishes the replacement
    // Advancing the clock only fires the timer; the request it starts still needs the event loop
    // to complete.
    ASSERT_TRUE(test::spinUntil([&] { return access->canShare() && !access->busy(); }));
    EXPECT_TRUE(share->isEnabled());
    EXPECT_FALSE(message->isVisibleTo(card.get()));
    const auto reading = test::readQrCode(codeImage(*card));
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->text, invitationLinkOf('b'));
}

TEST_F(AccessInvitationCardTest, PollsOnlyWhileResumedAndOnTheCurrentPage) {
    // The navigator gets the same fake clock as the card, so advancing it moves both.
    RootNavigator navigator(nullptr, &view.clock);
    navigator.setAttribute(Qt::WA_DontShowOnScreen);
    navigator.resize(400, 600);
    auto* settings = new QWidget;
    auto* layout = new QVBoxLayout(settings);
    // The settings page owns the card. QPointer turns null when the card is deleted, so it never
    // dangles.
    QPointer<AccessInvitationCard> card = makeCard(settings);
    layout->addWidget(card);
    navigator.setHome(settings);
    navigator.show();
    EXPECT_EQ(polls(), 1) << "at once when shown";

    view.clock.advance(3s);
    EXPECT_EQ(polls(), 2);
    view.clock.advance(3s);
    EXPECT_EQ(polls(), 3);

    navigator.push(new QWidget, {QStringLiteral("/other")});
    // 9 s would be three polls at the 3 s interval, so an unchanged count shows that polling
    // stopped and wasn't just late.
    view.clock.advance(9s);
    EXPECT_EQ(polls(), 3) << "another page covers it";
    // The pop and the 3 s after it together add a single request, from 3 to 4.
    navigator.pop();
    view.clock.advance(3s);
    EXPECT_EQ(polls(), 4);

    view.setLifecycle(AppLifecycleState::hidden);
    // Delivers the lifecycle change before time moves; otherwise the timer could still fire as if
    // the app were in front.
    test::FakeClock::drain();
    view.clock.advance(9s);
    EXPECT_EQ(polls(), 4) << "in the background";
    view.setLifecycle(AppLifecycleState::resumed);
    test::FakeClock::drain();
    EXPECT_EQ(polls(), 5) << "at once on returning";
    view.clock.advance(3s);
    EXPECT_EQ(polls(), 6);

    // Deleting a child directly also removes it from its parent, so the page won't delete it
    // twice. polls() goes on working because it asks the access and not the card.
    delete card;
    view.clock.advance(9s);
    EXPECT_EQ(polls(), 6) << "the timer went with it";
}

}  // namespace
}  // namespace quil
