/*
 * Puts the access page into each phase through its inputs and checks what it shows, what it
 * enables and which actions it calls. The fixture's show() builds a page on an environment whose
 * clock moves when a test advances it, and writes each action into one list of strings, so order
 * and count can be compared together. Later changes go through setInputs() on the same page, which
 * is how transitions are tested. Unless a test passes its own factory, a fake stands in for the
 * camera, and the fixture counts how many were made. A second show() replaces the page, while the
 * list and the counter carry on.
 */
#include "app/quil/ui/access/access_page.h"

#include "app/core/motion/motion.h"
#include "app/quil/ui/access/access_restoring_screen.h"
#include "app/quil/ui/access/activation_feedback.h"
#include "app/quil/ui/access/invitation_camera.h"
#include "app/core/view/progress_spinner.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "tests/support/announcement_recorder.h"
#include "tests/support/golden_image.h"
#include "tests/support/qr_pictures.h"
#include "tests/support/test_barcode_scanner.h"
#include "tests/support/view_test_environment.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <map>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Phase = AccessPagePhase;

// Stands where the invitation camera stands and hands on codes the test makes up.
class FakeCamera final : public QWidget {
public:
    // Both callbacks stay public members, so a test fires a scan by calling them, with no picture
    // or scanner involved.
    FakeCamera(std::function<void(const QString&)> onInvitation, std::function<void()> onInvalid, QWidget* parent)
        : QWidget(parent), onInvitation(std::move(onInvitation)), onInvalid(std::move(onInvalid)) {
        // find() and the kControls table look the camera up by this name.
        setObjectName(QStringLiteral("fake-camera"));
        // The fixed height matters to the scrolling test: 300 of its 320 pixels go to the camera,
        // so the title and the button cannot fit too.
        setFixedSize(300, 300);
        // A plain child widget shows its parent's background; the Window colour set below is
        // painted because of this flag.
        setAutoFillBackground(true);
        QPalette dark = palette();
        dark.setColor(QPalette::Window, QColor(0x19, 0x1A, 0x1D));
        setPalette(dark);
    }
    std::function<void(const QString&)> onInvitation;
    std::function<void()> onInvalid;
};

// The page is declared after the theme and the view environment, so it is destroyed before them.
// The callbacks it holds capture the fixture, which therefore has to outlive it.
class AccessPageTest : public ::testing::Test {
protected:
    // Builds a new page and drops the one before it, since the assignment to the unique_ptr
    // deletes the old page once the new one exists. Widget pointers taken from an earlier page
    // dangle after that and must be looked up again.
    AccessPage& show(AccessPageInputs inputs, QSize size = {420, 820}, InvitationCameraFactory camera = {}) {
        // An action with an argument records it after a space, such as "name Анна". One shared
        // list shows the order between different actions, which separate counters would lose.
        AccessPageActions actions{
            .onInvitation = [this](const QString& code) { calls << QStringLiteral("invitation ") + code; },
            .onInvalid = [this] { calls << QStringLiteral("invalid"); },
            .paste = [this] { calls << QStringLiteral("paste"); },
            .nameEdited = [this](const QString& name) { calls << QStringLiteral("name ") + name; },
            .activate = [this] { calls << QStringLiteral("activate"); },
            .back = [this] { calls << QStringLiteral("back"); },
            .retryStorage = [this] { calls << QStringLiteral("retry storage"); },
            .recover = [this] { calls << QStringLiteral("recover"); },
        };
        // The count tells a camera that was kept from one that was made again. The widget belongs
        // to the parent the page passes in, so the fixture does not delete it.
        auto makeCamera = [this](std::function<void(const QString&)> onInvitation, std::function<void()> onInvalid,
                                 QWidget* parent) -> QWidget* {
            ++camerasMade;
            return new FakeCamera(std::move(onInvitation), std::move(onInvalid), parent);
        };
        // An empty std::function converts to false, so leaving out the third argument of show()
        // selects the fake.
        page = std::make_unique<AccessPage>(view.environment, std::move(inputs), std::move(actions),
                                            camera ? std::move(camera) : makeCamera);
        // With this attribute show() still goes through Qt's showing and layout, but no window
        // appears on the desktop. It has to be set before show().
        page->setAttribute(Qt::WA_DontShowOnScreen);
        page->resize(size);
        page->show();
        return *page;
    }

    // Gives null when no child has this name or when the child is of another type. The default
    // QWidget suits checks that do not care about the kind of control.
    template <typename T = QWidget>
    T* find(const char* key) const {
        return page->findChild<T*>(QString::fromLatin1(key));
    }
    // Shown within the page (whatever the window does).
    bool shown(const char* key) const {
        // isVisibleTo() asks whether the widget would be visible if the page were, so a control
        // inside a hidden container counts as hidden too.
        QWidget* widget = find(key);
        return widget && widget->isVisibleTo(page.get());
    }
    // Looks for a label first, then for a button. A missing or hidden widget gives an empty
    // string, so comparing with an empty text also checks that nothing is shown.
    QString text(const char* key) const {
        if (auto* label = find<QLabel>(key)) {
            return label->isVisibleTo(page.get()) ? label->text() : QString();
        }
        auto* button = find<QPushButton>(key);
        return button && button->isVisibleTo(page.get()) ? button->text() : QString();
    }
    // QPushButton::click() does nothing on a disabled button, so the action must be available in
    // the current phase for a call to be recorded. A failed assertion here leaves this helper, not
    // the test that called it.
    void click(const char* key) {
        auto* button = find<QPushButton>(key);
        ASSERT_TRUE(button);
        button->click();
    }
    // Sends one key press straight to the name field, so no focus is needed. The key code is 0 and
    // the text does the work, which lets a single press carry a character of two UTF-16 units.
    void type(const QString& text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
        QCoreApplication::sendEvent(find("access-name"), &press);
    }

    QuilThemeInstallation theme;
    test::ViewTestEnvironment view;
    std::unique_ptr<AccessPage> page;
    QStringList calls;
    int camerasMade = 0;
};

// The table test checks every key here in both directions: one that a row does not list must be
// hidden. A new control is covered once it is added here and to the rows that show it.
const char* const kControls[] = {"access-progress", "fake-camera",          "access-paste", "access-name",
                                 "access-activate",  "access-back",          "access-storage-retry",
                                 "access-retry",     "access-failure-mark"};

// Each row gets a page of its own, so no row depends on what the one before it left behind.
TEST_F(AccessPageTest, EachPhaseOffersItsOwnControlsAndTexts) {
    const struct {
        const char* name;
        AccessPageInputs inputs;
        QString title;
        // Left empty for the name step, where the subtitle must be hidden or blank.
        QString line;
        // The exact set of keys from kControls that may show; an extra control fails the row just
        // as a missing one does.
        std::set<std::string> controls;
        // Shown controls that must not react. Busy waiting, for example, disables the paste button
        // but leaves the camera enabled.
        std::set<std::string> disabled;
        // The caption of the back button, empty where there is none. After a refusal it offers
        // another invitation instead of a plain return.
        QString back;
    } cases[] = {
        {"waiting for an invitation", {.phase = Phase::waitingForInvitation}, "Доступ по приглашению",
         "Наведите камеру на QR-код приглашения.", {"fake-camera", "access-paste"}, {}, {}},
        {"waiting, busy", {.phase = Phase::waitingForInvitation, .busy = true}, "Доступ по приглашению",
         "Наведите камеру на QR-код приглашения.", {"access-progress", "fake-camera", "access-paste"},
         {"access-paste"}, {}},
        {"waiting after an invalid code",
         {.phase = Phase::waitingForInvitation, .failureShown = true, .failureCount = 1}, "Доступ по приглашению",
         "Наведите камеру на QR-код приглашения.", {"fake-camera", "access-paste", "access-failure-mark"}, {}, {}},
        {"revoked", {.phase = Phase::revoked}, "Доступ отключён", "Для подключения понадобится новое приглашение.",
         {"fake-camera", "access-paste"}, {}, {}},
        {"name step", {.phase = Phase::nameStep}, "Как вас записать?", {},
         {"access-name", "access-activate", "access-back"}, {}, "Назад"},
        {"name step after a refusal", {.phase = Phase::nameStep, .failureShown = true, .failureCount = 1},
         "Как вас записать?", {}, {"access-name", "access-activate", "access-back", "access-failure-mark"}, {},
         "Другое приглашение"},
        {"name step, busy", {.phase = Phase::nameStep, .busy = true}, "Как вас записать?", {},
         {"access-progress", "access-name", "access-activate", "access-back"},
         {"access-name", "access-activate", "access-back"}, "Назад"},
        {"activating", {.phase = Phase::activating}, "Подключаем доступ",
         "Подготавливаем подключение. Приглашение сохранено.", {"access-progress"}, {}, {}},
        {"activating with a message, busy", {.phase = Phase::activating, .busy = true, .retryOffered = true},
         "Подключаем доступ", "Подготавливаем подключение. Приглашение сохранено.", {"access-progress"}, {}, {}},
        {"activating with a message", {.phase = Phase::activating, .retryOffered = true}, "Подключаем доступ",
         "Подготавливаем подключение. Приглашение сохранено.", {"access-progress", "access-retry"}, {}, {}},
        {"activating after a failure", {.phase = Phase::activating, .failureShown = true, .retryOffered = true},
         "Подключаем доступ", "Подготавливаем подключение. Приглашение сохранено.",
         {"access-retry", "access-failure-mark"}, {}, {}},
        {"activating after a failure, nothing to retry", {.phase = Phase::activating, .failureShown = true},
         "Подключаем доступ", "Подготавливаем подключение. Приглашение сохранено.", {"access-failure-mark"}, {}, {}},
        {"unreadable", {.phase = Phase::unreadable}, "Доступ по приглашению",
         "Наведите камеру на QR-код приглашения.", {"access-storage-retry"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        show(c.inputs);
        EXPECT_EQ(text("access-product"), QStringLiteral("Quilmar"));
        EXPECT_EQ(text("access-title"), c.title);
        EXPECT_EQ(text("access-subtitle"), c.line);
        for (const char* key : kControls) {
            EXPECT_EQ(shown(key), c.controls.contains(key)) << key;
            // The rows say nothing about whether the mark is enabled, so it is left out of this
            // check.
            if (shown(key) && std::string(key) != "access-failure-mark") {
                EXPECT_EQ(find(key)->isEnabled(), !c.disabled.contains(key)) << key;
            }
        }
        EXPECT_EQ(text("access-back"), c.back);
        if (shown("access-name")) {
            EXPECT_EQ(find<QLineEdit>("access-name")->placeholderText(), QStringLiteral("Имя"));
        }
        // The expected caption depends on shown(), so the same line serves the phases with the
        // button and those without it.
        EXPECT_EQ(text("access-paste"), shown("access-paste") ? QStringLiteral("Вставить ссылку") : QString());
        EXPECT_EQ(text("access-activate"), shown("access-activate") ? QStringLiteral("Подключить доступ") : QString());
        // The two retry buttons share a caption but belong to different phases. Joining their
        // texts also catches both showing at once, because the caption would then appear twice.
        EXPECT_EQ(text("access-retry") + text("access-storage-retry"),
                  shown("access-retry") || shown("access-storage-retry") ? QStringLiteral("Повторить") : QString());
    }
}

// One page goes through four phases here, so the actions given at construction must still be
// connected after every setInputs().
TEST_F(AccessPageTest, ControlsCallTheGatesActions) {
    show({.phase = Phase::waitingForInvitation});
    auto* camera = find<FakeCamera>("fake-camera");
    ASSERT_TRUE(camera);
    // The fake skips scanning, so the page passes on whatever text it gets: the short "code" would
    // not need to be a well-formed invitation.
    camera->onInvalid();
    camera->onInvitation(QStringLiteral("quilvpn://activate#code"));
    click("access-paste");

    // Leaving the waiting phase destroys the camera, so the pointer above must not be used from
    // here on.
    page->setInputs({.phase = Phase::nameStep});
    type(QStringLiteral("А"));
    // Return in the name field has to act like the activate button, which is why "activate" is
    // expected twice in a row.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(find("access-name"), &enter);
    click("access-activate");
    click("access-back");

    page->setInputs({.phase = Phase::unreadable});
    click("access-storage-retry");
    // The two retry buttons lead to different actions: the one in the unreadable phase retries the
    // storage, this one recovers the activation.
    page->setInputs({.phase = Phase::activating, .retryOffered = true});
    click("access-retry");

    // Comparing the whole list proves the order and also that no step called an action twice or
    // called one nobody asked for.
    EXPECT_EQ(calls, (QStringList{"invalid", "invitation quilvpn://activate#code", "paste", "name А", "activate",
                                  "activate", "back", "retry storage", "recover"}));
}

TEST_F(AccessPageTest, TheCameraStartsAfreshEachTimeItIsOfferedAgain) {
    show({.phase = Phase::waitingForInvitation});
    // A QPointer turns null when its widget is destroyed, so it tells a deleted camera from one
    // that is merely hidden.
    QPointer<QWidget> first = page->camera();
    page->setInputs({.phase = Phase::revoked});
    EXPECT_EQ(page->camera(), first) << "the same camera serves both phases";
    // The check follows with no turn of the event loop in between, so the camera has to be deleted
    // inside setInputs() rather than later.
    page->setInputs({.phase = Phase::nameStep});
    EXPECT_TRUE(first.isNull()) << "dropped with its scans";
    page->setInputs({.phase = Phase::waitingForInvitation});
    EXPECT_TRUE(shown("fake-camera"));
    // One camera for waiting and revoked together, and a second one after the name step.
    EXPECT_EQ(camerasMade, 2);
}

// The limit counts code points, so it cannot be left to QLineEdit::maxLength, which counts UTF-16
// units.
TEST_F(AccessPageTest, TheNameFieldHoldsEightyCodePoints) {
    show({.phase = Phase::nameStep});
    auto* field = find<QLineEdit>("access-name");
    // One code point made of two UTF-16 units: a limit of 80 units would already stop at the 40th.
    const QString emoji = QStringLiteral("😀");
    for (int i = 0; i < 80; ++i) {
        type(emoji);
    }
    EXPECT_EQ(field->text(), emoji.repeated(80)) << "160 UTF-16 units, as many as the rule accepts";
    type(QStringLiteral("a"));
    EXPECT_EQ(field->text(), emoji.repeated(80)) << "the 81st is refused";
    // The refused 81st press must not report an edit: 80 accepted presses, 80 calls.
    EXPECT_EQ(calls.size(), 80);

    // Forty emoji fill 80 units but only 40 code points, so a field that counted units would
    // refuse the next letter.
    field->setText(emoji.repeated(40));
    field->setCursorPosition(0);
    type(QStringLiteral("Ж"));
    EXPECT_EQ(field->text(), QStringLiteral("Ж") + emoji.repeated(40)) << "room left: typing goes in";

    // With 79 characters in place just one more fits, so the first of the six inserted letters
    // stays and five are dropped.
    field->setText(QStringLiteral("x").repeated(79));
    field->insert(QStringLiteral("ЙЦУКЕН"));
    EXPECT_EQ(field->text(), QStringLiteral("x").repeated(79) + QStringLiteral("Й")) << "a paste is cut at the limit";
    // The action gets the name as cut, not the text that was pasted.
    EXPECT_EQ(calls.last(), QStringLiteral("name ") + field->text());

    // The field is full at 80 and the cursor stands in the middle. Cutting the result at the limit
    // would drop the last letter, so the whole key press has to be refused.
    field->setCursorPosition(10);
    type(QStringLiteral("z"));
    EXPECT_EQ(field->text(), QStringLiteral("x").repeated(79) + QStringLiteral("Й"))
        << "typing inside a full name would push its end out: refused";
}

TEST_F(AccessPageTest, TheGatesNameIsShownWithoutDisturbingTheTyping) {
    show({.phase = Phase::nameStep, .name = QStringLiteral("Анна")});
    auto* field = find<QLineEdit>("access-name");
    EXPECT_EQ(field->text(), QStringLiteral("Анна"));
    // Setting the text again would move the cursor to the end, position 4, so staying at 2 shows
    // that the field was left alone.
    field->setCursorPosition(2);
    page->setInputs({.phase = Phase::nameStep, .busy = true, .name = QStringLiteral("Анна")});
    EXPECT_EQ(field->cursorPosition(), 2) << "the same text is not set again";
    // These inputs carry no name, and the field follows them even though the name step is no
    // longer shown.
    page->setInputs({.phase = Phase::waitingForInvitation});
    EXPECT_TRUE(field->text().isEmpty()) << "the gate cleared it";
}

// Shaking follows the failure count, while the announcement follows the mark coming into view. The
// steps below change one without the other to keep the two apart.
TEST_F(AccessPageTest, EveryNewFailureShakesThePageAndTheMarkIsAnnouncedWhenItAppears) {
    // Created before the page, so an announcement made during the first showing would be counted
    // as well.
    test::AnnouncementRecorder announcements;
    show({.phase = Phase::waitingForInvitation});
    int shakes = 0;
    // Counts only the runs that end as completed; one that was cut short does not add to the
    // number.
    QObject::connect(&page->feedback()->motion(), &Motion::runEnded, [&](bool completed) { shakes += completed ? 1 : 0; });
    page->setInputs({.phase = Phase::waitingForInvitation, .failureShown = true, .failureCount = 1});
    // A shake takes 480 ms, so each run is over before the next inputs arrive.
    view.clock.advance(480ms);
    // The count rises while the mark is already showing: a new shake, but no second announcement.
    page->setInputs({.phase = Phase::nameStep, .failureShown = true, .failureCount = 2});
    view.clock.advance(480ms);
    // The count stays at 2 and only busy changes, so this update must not start a run.
    page->setInputs({.phase = Phase::nameStep, .failureShown = true, .failureCount = 2, .busy = true});
    view.clock.advance(480ms);
    EXPECT_EQ(shakes, 2) << "two failures, two shakes";
    QWidget* mark = find("access-failure-mark");
    EXPECT_EQ(mark->accessibleName(), QStringLiteral("Не удалось активировать доступ"));
    EXPECT_EQ(announcements.countOf(mark), 1) << "announced once, when it appeared";
    // Hiding the mark first makes the next failure a new appearance, which is announced again.
    page->setInputs({.phase = Phase::nameStep});
    page->setInputs({.phase = Phase::nameStep, .failureShown = true, .failureCount = 3});
    EXPECT_EQ(announcements.countOf(mark), 2);
}

// While access is being prepared the spinner, the retry button and the failure mark come and go;
// whatever shows keeps its place.
TEST_F(AccessPageTest, TheActivatingScreenKeepsEveryElementInPlaceAsItsStateChanges) {
    // Between them the states show every optional element more than once: the retry button in the
    // second and fourth, the mark in the fourth and fifth, the spinner in the rest and the second.
    const AccessPageInputs states[] = {
        {.phase = Phase::activating},
        {.phase = Phase::activating, .retryOffered = true},
        {.phase = Phase::activating, .busy = true, .retryOffered = true},
        {.phase = Phase::activating, .failureShown = true, .retryOffered = true},
        {.phase = Phase::activating, .failureShown = true},
        {.phase = Phase::activating, .busy = true},
    };
    const char* const keys[] = {"access-product", "access-title",  "access-subtitle",
                                "access-progress", "access-retry", "access-failure-mark"};
    show(states[0]);
    std::map<std::string, QRect> places;
    for (const auto& state : states) {
        page->setInputs(state);
        test::FakeClock::drain();  // the layout settles
        for (const char* key : keys) {
            // A hidden widget may keep a geometry that the layout no longer maintains, so its
            // place is not compared.
            if (!shown(key)) {
                continue;
            }
            const QRect place(find(key)->mapTo(page.get(), QPoint(0, 0)), find(key)->size());
            // emplace() stores the first place seen and leaves an existing entry alone. An element
            // is thus compared with itself at first and with that first place in every later
            // state.
            const auto [first, added] = places.emplace(key, place);
            EXPECT_EQ(place, first->second) << key << " moved";
        }
    }
    // Without this an element that stayed hidden in all the states would pass unnoticed.
    EXPECT_EQ(places.size(), std::size(keys)) << "each element showed at least once";
}

TEST_F(AccessPageTest, ThePageScrollsWhenItDoesNotFit) {
    show({.phase = Phase::waitingForInvitation}, {360, 320});
    auto* scroll = find<QScrollArea>("access-scroll");
    ASSERT_TRUE(scroll);
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    // A new page replaces the first, so the scroll area is looked up again. With no camera and 800
    // pixels of height nothing is left to scroll.
    show({.phase = Phase::activating}, {360, 800});
    EXPECT_EQ(find<QScrollArea>("access-scroll")->verticalScrollBar()->maximum(), 0);
}

// Uses the real camera view with a test scanner, so the path from a picture to the page's actions
// is covered as a whole.
TEST_F(AccessPageTest, CodesTheCameraScansReachTheGate) {
    QPointer<test::TestBarcodeScanner> scanner;
    // The view owns the scanner it gets; the test keeps only a QPointer, which turns null when the
    // view drops it.
    const auto scanners = [&scanner]() -> std::unique_ptr<BarcodeScanner> {
        auto made = std::make_unique<test::TestBarcodeScanner>();
        scanner = made.get();
        return made;
    };
    // Unlike the fake, the real view checks the form of a code, so this one is complete: 32
    // hexadecimal digits, a dot and 43 letters.
    const QString invitation = QStringLiteral("quilvpn://activate#0123456789abcdef0123456789abcdef.") +
                               QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq");
    show({.phase = Phase::waitingForInvitation}, {420, 820}, invitationCameraFactory(view.environment, scanners));
    test::FakeClock::drain();  // the layout settles
    auto* camera = qobject_cast<InvitationCamera*>(page->camera());
    ASSERT_TRUE(camera);
    EXPECT_TRUE(camera->isVisibleTo(page.get()));
    EXPECT_EQ(camera->width(), camera->height()) << "a square";
    EXPECT_FALSE(find<QScrollArea>("access-scroll")->verticalScrollBar()->isVisible()) << "it fits";
    // Saving is optional and is not checked. The folder has to exist already, because
    // QImage::save() does not create it.
    if (const QByteArray grabs = qgetenv("QUIL_ACCESS_GRABS"); !grabs.isEmpty()) {
        test::renderWidget(*page, page->size())
            .save(QString::fromLocal8Bit(grabs) + QStringLiteral("/access-waiting-camera.png"));
    }
    // The scanner is made by this click, so the pointer can be checked only afterwards.
    camera->findChild<QPushButton*>(QString::fromLatin1(InvitationCamera::kEnableKey))->click();
    ASSERT_TRUE(scanner);
    ASSERT_TRUE(scanner->show(test::cameraPicture({QStringLiteral("https://example.org/other")}, 640, 480, 4)));
    ASSERT_TRUE(scanner->show(test::cameraPicture({invitation}, 640, 480, 4)));
    EXPECT_EQ(calls, (QStringList{QStringLiteral("invalid"), QStringLiteral("invitation ") + invitation}));

    // Going to the name step and back replaces the camera view, so the old pointer is dead and the
    // page is asked for the new one.
    page->setInputs({.phase = Phase::nameStep});
    page->setInputs({.phase = Phase::waitingForInvitation});
    auto* fresh = qobject_cast<InvitationCamera*>(page->camera());
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->cameraOn()) << "back from the name step, the camera waits to be switched on again";
    EXPECT_FALSE(fresh->handled());
}

// Set QUIL_ACCESS_GRABS=<folder> to keep the screens as PNGs.
TEST_F(AccessPageTest, ScreensOfEveryPhase) {
    const QByteArray grabs = qgetenv("QUIL_ACCESS_GRABS");
    // Both reference colours come from the theme and its palette, so the test follows a change of
    // either.
    const QColor background = quilTheme().pageBackground;
    const QColor red = QColor::fromRgba(colors::kAccent);
    const struct {
        // Also the middle part of the file name when the pictures are saved.
        const char* name;
        AccessPageInputs inputs;
    } cases[] = {
        {"waiting", {.phase = Phase::waitingForInvitation}},
        {"waiting-failed", {.phase = Phase::waitingForInvitation, .failureShown = true, .failureCount = 1}},
        {"revoked", {.phase = Phase::revoked, .busy = true}},
        {"name", {.phase = Phase::nameStep, .name = QStringLiteral("Анна")}},
        {"name-failed", {.phase = Phase::nameStep, .failureShown = true, .failureCount = 1}},
        {"activating", {.phase = Phase::activating}},
        {"activating-retry", {.phase = Phase::activating, .failureShown = true, .retryOffered = true}},
        {"unreadable", {.phase = Phase::unreadable}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        show(c.inputs);
        // Longer than the 480 ms of a shake, so the mark would be at rest when its place is read.
        view.clock.advance(500ms);
        const QImage image = test::renderWidget(*page, page->size());
        EXPECT_EQ(image.pixelColor(2, 2), background);
        if (!grabs.isEmpty()) {
            image.save(QStringLiteral("%1/access-%2.png").arg(QString::fromLocal8Bit(grabs), c.name));
        }
        if (c.inputs.failureShown) {
            QWidget* mark = find("access-failure-mark");
            // The mark's rectangle in page coordinates, used below directly as pixel positions in
            // the picture.
            const QRect box(mark->mapTo(page.get(), QPoint(0, 0)), mark->size());
            int reds = 0;
            for (int y = box.top(); y <= box.bottom(); ++y) {
                for (int x = box.left(); x <= box.right(); ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    // Accepts pixels within 10 steps of the accent colour in red and green.
                    // Softened edges fall outside that range, so the count covers the solid part
                    // of the lines.
                    reds += std::abs(pixel.red() - red.red()) < 10 && std::abs(pixel.green() - red.green()) < 10 ? 1 : 0;
                }
            }
            EXPECT_GT(reds, 40) << "the crossed circle, in red";
        }
    }

    // The restoring screen is a widget of its own, not a phase of the page, so it is checked apart
    // from the table.
    AccessRestoringScreen restoring(view.environment);
    restoring.setAttribute(Qt::WA_DontShowOnScreen);
    EXPECT_EQ(restoring.objectName(), QStringLiteral("access-restoring"));
    auto* spinner = restoring.findChild<ProgressSpinner*>();
    ASSERT_TRUE(spinner);
    // Rendering comes before the geometry check because it gives the screen its size. In a 420 by
    // 820 area the centre by QRect's integer arithmetic is (209, 409).
    const QImage image = test::renderWidget(restoring, {420, 820});
    EXPECT_EQ(image.pixelColor(2, 2), background);
    EXPECT_EQ(spinner->geometry().center(), QRect(0, 0, 420, 820).center()) << "a small spinner in the middle";
    if (!grabs.isEmpty()) {
        image.save(QStringLiteral("%1/access-restoring.png").arg(QString::fromLocal8Bit(grabs)));
    }
}

}  // namespace
}  // namespace quil
