/*
 * Checks the camera view that reads invitation codes. It shows a prompt until the user switches it
 * on, then makes a scanner, sorts the codes found into invitations and other texts, and reports
 * each kind through its own callback. One invitation ends the work: after the hand-over nothing
 * more goes out. A test scanner takes generated pictures, so no device is needed, and the chosen
 * outcome decides how its start goes. The last test checks the shape of the brackets drawn over
 * the view.
 */
#include "app/quil/ui/access/invitation_camera.h"

#include "app/core/view/progress_spinner.h"
#include "app/quil/ui/access/viewfinder_painter.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/golden_image.h"
#include "tests/support/qr_pictures.h"
#include "tests/support/test_barcode_scanner.h"
#include "tests/support/view_test_environment.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>

#include <memory>

namespace quil {
namespace {

using test::TestBarcodeScanner;
using Outcome = TestBarcodeScanner::Outcome;

const QString kInvitation = QStringLiteral(
    "quilvpn://activate#0123456789abcdef0123456789abcdef.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq");
// Also well formed, but with another first part, so a second hand-over could be told from a repeat
// of the first.
const QString kSecondInvitation = QStringLiteral(
    "quilvpn://activate#fedcba9876543210fedcba9876543210.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq");
// Has a part after the # like an invitation, but a different scheme and host, so it must count as
// invalid.
const QString kWrongLink = QStringLiteral("https://example.org/invite#not-a-token");

// The camera is declared last and so destroyed first, while the counters, the list and the scanner
// pointer used by its callbacks still exist.
class InvitationCameraTest : public ::testing::Test {
protected:
    InvitationCameraTest() {
        camera = std::make_unique<InvitationCamera>(
            environment.environment,
            [this]() -> std::unique_ptr<BarcodeScanner> {
                // The outcome is read when the scanner is made, so a test sets it before
                // switchOn().
                auto made = std::make_unique<TestBarcodeScanner>(outcome);
                // The view owns the scanner. The QPointer only watches it and turns null when the
                // view lets it go.
                scanner = made.get();
                ++scannersMade;
                return made;
            },
            [this](const QString& text) { handedOver.push_back(text); }, [this] { ++invalidReports; });
        camera->resize(InvitationCamera::kSide, InvitationCamera::kSide);
        camera->show();
    }

    template <typename W = QWidget>
    W* find(const char* key) const {
        return camera->findChild<W*>(QString::fromLatin1(key));
    }
    // Asks about visibility within the view, so the answer holds even while the view itself is
    // hidden.
    bool shown(const char* key) const {
        const QWidget* widget = find(key);
        return widget && widget->isVisibleTo(camera.get());
    }
    // Needs the prompt to be showing. After a failed start the back button has to be clicked
    // first.
    void switchOn() {
        ASSERT_TRUE(shown(InvitationCamera::kEnableKey));
        find<QPushButton>(InvitationCamera::kEnableKey)->click();
        ASSERT_TRUE(camera->cameraOn());
    }
    // Feeds one picture with all the texts in it; an empty list makes a picture without codes. The
    // view must be switched on, or there is no scanner to feed.
    void showCodes(const std::vector<QString>& texts) {
        ASSERT_TRUE(scanner);
        ASSERT_TRUE(scanner->show(test::cameraPicture(texts, 640, 480, 4)));
    }

    QuilThemeInstallation theme;
    test::ViewTestEnvironment environment;
    Outcome outcome = Outcome::running;
    QPointer<TestBarcodeScanner> scanner;
    int scannersMade = 0;
    QStringList handedOver;
    int invalidReports = 0;
    std::unique_ptr<InvitationCamera> camera;
};

TEST_F(InvitationCameraTest, TheCameraStaysOffUntilTheUserSwitchesItOn) {
    EXPECT_FALSE(camera->cameraOn());
    EXPECT_EQ(find<QPushButton>(InvitationCamera::kEnableKey)->text(), "Включить камеру");
    // Switching on creates the scanner, so the device is not touched before the user asks for it.
    EXPECT_EQ(scannersMade, 0);

    // Holds the scanner between start and running, which keeps the spinner on screen long enough
    // to be checked.
    outcome = Outcome::staysStarting;
    switchOn();
    EXPECT_FALSE(shown(InvitationCamera::kEnableKey));
    ASSERT_TRUE(scanner);
    EXPECT_EQ(scanner->starts(), 1);
    EXPECT_TRUE(shown(InvitationCamera::kSpinnerKey));
    EXPECT_TRUE(find<ProgressSpinner>(InvitationCamera::kSpinnerKey)->turning());
    EXPECT_FALSE(shown(InvitationCamera::kFailureKey));
}

TEST_F(InvitationCameraTest, AnInvalidCodeThenAValidOneHandsOverTheValidOneAndReportsTheInvalidOnce) {
    switchOn();
    EXPECT_FALSE(shown(InvitationCamera::kSpinnerKey));

    showCodes({kWrongLink});
    EXPECT_EQ(invalidReports, 1);
    EXPECT_TRUE(camera->invalidShown());
    EXPECT_TRUE(handedOver.isEmpty());

    // The wrong code was reported already, so its second sight next to the invitation adds no
    // report.
    showCodes({kWrongLink, kInvitation});
    EXPECT_EQ(handedOver, QStringList{kInvitation});
    EXPECT_TRUE(camera->handled());
    EXPECT_EQ(invalidReports, 1);

    // After the hand-over nothing more goes out, not even another invitation.
    showCodes({kSecondInvitation});
    showCodes({kWrongLink});
    EXPECT_EQ(handedOver, QStringList{kInvitation});
    EXPECT_EQ(invalidReports, 1);
}

TEST_F(InvitationCameraTest, BothInOnePictureHandOverTheInvitation) {
    switchOn();
    showCodes({kInvitation, kWrongLink});
    EXPECT_EQ(handedOver, QStringList{kInvitation});
    // The wrong code may be met before or after the invitation, so a report is allowed but not
    // required.
    EXPECT_LE(invalidReports, 1);
    // A picture without codes must not repeat the earlier hand-over.
    showCodes({});
    EXPECT_EQ(handedOver, QStringList{kInvitation});
}

TEST_F(InvitationCameraTest, TheSameWrongCodeIsReportedOncePerSwitchOn) {
    switchOn();
    // A camera sees the same code in many pictures in a row; without the check each of them would
    // count as a new failure.
    for (int i = 0; i < 4; ++i) {
        showCodes({kWrongLink});
    }
    EXPECT_EQ(invalidReports, 1);

    // The camera fails; "Назад" and switching it on again allow one more report.
    scanner->breakDown(ScannerFailure::other);
    find<QPushButton>(InvitationCamera::kBackKey)->click();
    EXPECT_FALSE(camera->cameraOn());
    switchOn();
    // Switching on clears the invalid state, which is what makes the next report possible.
    EXPECT_FALSE(camera->invalidShown());
    for (int i = 0; i < 3; ++i) {
        showCodes({kWrongLink});
    }
    EXPECT_EQ(invalidReports, 2);
    // Every switch-on makes a scanner of its own; the failed one is not started again.
    EXPECT_EQ(scannersMade, 2);
}

TEST_F(InvitationCameraTest, AFailedStartShowsItsTextAndBackReturnsToThePrompt) {
    struct Case {
        Outcome outcome;
        QString text;
    };
    const Case cases[] = {
        {Outcome::permissionDenied, "Разрешите доступ к камере в настройках устройства или вставьте ссылку."},
        {Outcome::unavailable, "Камера недоступна. Можно вставить ссылку приглашения."},
    };
    // Both cases use the same view, so the second also proves that the back button restored a
    // working prompt.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        outcome = c.outcome;
        switchOn();
        EXPECT_TRUE(shown(InvitationCamera::kFailureKey));
        EXPECT_EQ(find<QLabel>(InvitationCamera::kFailureKey)->text(), c.text);
        EXPECT_FALSE(shown(InvitationCamera::kSpinnerKey));
        ASSERT_TRUE(shown(InvitationCamera::kBackKey));
        EXPECT_EQ(find<QPushButton>(InvitationCamera::kBackKey)->text(), "Назад");

        find<QPushButton>(InvitationCamera::kBackKey)->click();
        EXPECT_FALSE(camera->cameraOn());
        EXPECT_TRUE(shown(InvitationCamera::kEnableKey));
        EXPECT_FALSE(shown(InvitationCamera::kFailureKey));
        // Going back destroys the failed scanner, not just stops it.
        EXPECT_TRUE(scanner.isNull());
    }
    // A camera that cannot start is not an invalid code and must not be reported as one.
    EXPECT_EQ(invalidReports, 0);
    EXPECT_TRUE(handedOver.isEmpty());
}

TEST_F(InvitationCameraTest, TheCameraRunsOnlyWhileShownAndGoesWithTheView) {
    camera->hide();
    // Switched on while hidden, the view makes its scanner but leaves it unstarted until it is
    // shown.
    switchOn();
    ASSERT_TRUE(scanner);
    EXPECT_EQ(scanner->starts(), 0);

    camera->show();
    EXPECT_EQ(scanner->state(), BarcodeScanner::State::running);
    camera->hide();
    EXPECT_EQ(scanner->state(), BarcodeScanner::State::stopped);
    camera->show();
    // The count is kept by the scanner itself, so 2 means that the same one was started again.
    EXPECT_EQ(scanner->starts(), 2);

    camera.reset();
    EXPECT_TRUE(scanner.isNull());
}

TEST_F(InvitationCameraTest, TheViewfinderIsNeverTouchedAndLiesOnTop) {
    // The brackets lie over the prompt, yet a click on the button reaches the button.
    auto* enable = find<QPushButton>(InvitationCamera::kEnableKey);
    // The click is aimed in the view's coordinates, through whatever lies above the button,
    // instead of being sent to the button directly.
    const QPoint centre = enable->mapTo(camera.get(), enable->rect().center());
    EXPECT_EQ(test::clickAt(*camera, centre), enable);
    ASSERT_TRUE(camera->cameraOn());

    // Puts a camera picture behind the brackets, so the golden image shows both layers in their
    // order.
    scanner->show(test::cameraPicture({kWrongLink}, 1280, 720, 8));
    const QImage grab = test::renderWidget(*camera, {InvitationCamera::kSide, InvitationCamera::kSide});
    EXPECT_TRUE(test::matchesGolden(grab, QStringLiteral("invitation_camera_scanning")));
}

// The access page drops the camera as soon as a link is taken, inside the hand-over itself.
TEST(InvitationCameraHandOverTest, TheViewMayGoInsideTheHandOver) {
    QuilThemeInstallation theme;
    test::ViewTestEnvironment environment;
    QPointer<TestBarcodeScanner> scanner;
    // Set before any code can arrive; the callback captures it by reference and deletes the view
    // through it.
    InvitationCamera* camera = nullptr;
    QStringList handedOver;
    camera = new InvitationCamera(
        environment.environment,
        [&]() -> std::unique_ptr<BarcodeScanner> {
            auto made = std::make_unique<TestBarcodeScanner>();
            scanner = made.get();
            return made;
        },
        [&](const QString& text) {
            handedOver.push_back(text);
            // Runs inside the view's own call, so the view must not use its members once this
            // callback returns.
            delete camera;
        },
        [] {});
    camera->resize(InvitationCamera::kSide, InvitationCamera::kSide);
    camera->show();
    camera->findChild<QPushButton*>(QString::fromLatin1(InvitationCamera::kEnableKey))->click();
    ASSERT_TRUE(scanner);
    // The result of offer() is awaited: the hand-over comes from the event loop, which spinUntil()
    // runs.
    ASSERT_TRUE(scanner->offer(test::cameraPicture({kInvitation}, 640, 480, 4)));
    ASSERT_TRUE(test::spinUntil([&] { return !handedOver.isEmpty(); }));
    EXPECT_EQ(handedOver, QStringList{kInvitation});
    // The scanner goes with the view, even though the hand-over began with its picture.
    EXPECT_TRUE(scanner.isNull());
}

TEST(ViewfinderPainterTest, BracketsRunAroundTheCornersOfTheArea) {
    const QPainterPath path = ViewfinderPainter::brackets({280, 280});
    // Four subpaths of move, line, curve (three elements) and line.
    ASSERT_EQ(path.elementCount(), 4 * 6);
    // Each bracket takes six path elements: 0 is the start, 1 the end of the first line, 2 and 3
    // the control points, 4 the end of the curve and 5 the end of the last line.
    const auto point = [&](int bracket, int element) {
        const auto e = path.elementAt(bracket * 6 + element);
        return QPointF(e.x, e.y);
    };
    struct Case {
        int bracket;
        QPointF start, lineEnd, curveEnd, end;
    };
    const Case cases[] = {
        {0, {22, 58}, {22, 38}, {38, 22}, {58, 22}},
        {1, {222, 22}, {242, 22}, {258, 38}, {258, 58}},
        {2, {258, 222}, {258, 242}, {242, 258}, {222, 258}},
        {3, {58, 258}, {38, 258}, {22, 242}, {22, 222}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bracket);
        // The points are computed in floating point, so they are compared by distance rather than
        // for equality.
        const auto near = [](QPointF a, QPointF b) { return QLineF(a, b).length() < 1e-9; };
        EXPECT_TRUE(near(point(c.bracket, 0), c.start));
        EXPECT_TRUE(near(point(c.bracket, 1), c.lineEnd));
        EXPECT_TRUE(near(point(c.bracket, 4), c.curveEnd));
        EXPECT_TRUE(near(point(c.bracket, 5), c.end));
    }
    // The curve is the quadratic about (22, 22), held as the cubic with control points two thirds
    // of the way from its ends towards it.
    EXPECT_NEAR(point(0, 2).x(), 22, 1e-9);
    // Two thirds of the 16 from (22, 38) up to the corner is 32/3, so the control point lies at
    // about 27.33.
    EXPECT_NEAR(point(0, 2).y(), 38 - 32.0 / 3, 1e-9);
    EXPECT_NEAR(point(0, 3).x(), 38 - 32.0 / 3, 1e-9);
    EXPECT_NEAR(point(0, 3).y(), 22, 1e-9);

    QImage drawn(280, 280, QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::black);
    QPainter painter(&drawn);
    ViewfinderPainter::paint(painter, drawn.size());
    // Ends the painting before the image is read for the comparison.
    painter.end();
    EXPECT_TRUE(test::matchesGolden(drawn, QStringLiteral("invitation_camera_viewfinder")));
}

}  // namespace
}  // namespace quil
