/*
 * Tests the desktop update page against a fake updater, and once against the app's real one. The
 * page's widgets are read back by object name into one comparable value, so a table can state what
 * each phase must show. A fixture then puts the page on a navigator in a shown window, plays
 * button presses, phase changes and lifecycle changes against it, and reads the fake's recorded
 * calls. The rule most of these tests circle around is that one press downloads and then installs,
 * unless something comes between.
 */
#include "app/quil/ui/update/desktop_update_page.h"

#include "app/features/dialogs/native_guide_dialog.h"
#include "app/features/root/root_nav_key.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/data/mac_app_updates.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "app/quil/ui/update/app_update_notes.h"
#include "app/quil/ui/update/update_release_notes_page.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_desktop_app_updates.h"
#include "tests/support/qt_printers.h"
#include "tests/support/update_feed_rig.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QToolButton>
#include <QVBoxLayout>

namespace quil {
namespace {

using Phase = DesktopUpdatePhase;
using Stage = UpdateTransferStage;
using State = test::FakeDesktopAppUpdates::State;
using Op = test::FakeDesktopAppUpdates::Op;

// One introduction line and three bullets: the first line is the summary the page shows, the
// bullets are the rows of the notes page.
const QString kNotes = QStringLiteral(
    "Подключение стало быстрее и устойчивее в сетях с потерями.\n"
    "- Новый транспорт для мобильных сетей\n"
    "- Исправлено зависание при смене сети\n"
    "- Понятнее сообщения об ошибках");

// What the page's view shows, read from its widgets.
struct Shown {
    QString title;
    // An empty optional stands for a hidden line, which differs from a visible line with no text.
    std::optional<QString> size;
    std::optional<QString> stage;
    std::optional<QString> error;
    // none: no bar; -1: a running bar; else the value in thousandths.
    std::optional<int> progress;
    // Empty while the main button is hidden, and actionEnabled then stays false whatever the
    // button's own state is.
    std::optional<QString> action;
    bool actionEnabled = false;
    bool cancel = false;
    bool back = false;

    // Compares every field, so a table row also pins what it leaves out: a line it doesn't name
    // must be hidden, and a button it doesn't name must be hidden or disabled.
    friend bool operator==(const Shown&, const Shown&) = default;
    // gtest finds this function through its argument's type and prints both sides of a failed
    // comparison in words.
    friend void PrintTo(const Shown& s, std::ostream* os) {
        *os << "{" << s.title.toStdString() << " size=" << s.size.value_or("-").toStdString()
            << " stage=" << s.stage.value_or("-").toStdString() << " error=" << s.error.value_or("-").toStdString()
            << " progress=" << (s.progress ? std::to_string(*s.progress) : "-")
            << " action=" << s.action.value_or("-").toStdString() << (s.actionEnabled ? " on" : " off")
            << (s.cancel ? " cancel" : "") << (s.back ? " back" : "") << "}";
    }
};

// Asks isHidden() and not isVisible(): in the table tests the page is never shown, so isVisible()
// would be false for every widget in it.
std::optional<QString> lineOf(const QWidget* page, const char* key) {
    const auto* label = page->findChild<QLabel*>(QString::fromLatin1(key));
    return label->isHidden() ? std::nullopt : std::optional(label->text());
}

// Looks widgets up by the object names the page gives them and uses the results unchecked, so each
// name must exist in the page, hidden or not. Renaming one there means renaming it here too.
Shown shownBy(const DesktopUpdatePage& page) {
    Shown shown;
    shown.title = page.findChild<QLabel*>(QStringLiteral("app-update-title"))->text();
    shown.size = lineOf(&page, "app-update-size");
    shown.stage = lineOf(&page, "app-update-stage");
    shown.error = lineOf(&page, "app-update-error");
    const auto* bar = page.findChild<QProgressBar*>(QStringLiteral("app-update-progress"));
    if (!bar->isHidden()) {
        // A QProgressBar whose range is 0 to 0 draws a busy indicator, so a maximum of 0 is read
        // as -1. Otherwise the value is taken as it stands: 125 for a progress of 0.125.
        shown.progress = bar->maximum() == 0 ? -1 : bar->value();
    }
    const auto* action = page.findChild<QPushButton*>(QStringLiteral("app-update-action"));
    if (!action->isHidden()) {
        shown.action = action->text();
        shown.actionEnabled = action->isEnabled();
    }
    shown.cancel = !page.findChild<QPushButton*>(QStringLiteral("app-update-cancel"))->isHidden();
    shown.back = !page.findChild<QToolButton*>(QStringLiteral("back"))->isHidden();
    return shown;
}

struct InputsCase {
    const char* name;
    State state;
    UpdatePageUse use;
    Shown shown;
};

class DesktopUpdatePageInputsTest : public ::testing::TestWithParam<InputsCase> {};

// The updater is in its state before the page is built, so a row checks what the page reads at
// construction, not how it follows a change. The page is never shown and gets no lifecycle.
TEST_P(DesktopUpdatePageInputsTest, ShowsThePhase) {
    const InputsCase& row = GetParam();
    auto updates = std::make_shared<test::FakeDesktopAppUpdates>(row.state);
    const DesktopUpdatePage page(updates, row.use, nullptr);
    EXPECT_EQ(shownBy(page), row.shown);
}

// Also the label of the disabled button while the updater prepares or installs, and on the
// optional page when idle.
const QString kDownload = QStringLiteral("Скачать и установить");
// The app shows the root command that installs the staged update; nothing restarts by itself.
const QString kInstall = QStringLiteral("Установить");
const QString kVersion150 = QStringLiteral("Версия 1.5.0");
constexpr auto kOptional = UpdatePageUse::optional;
constexpr auto kRequired = UpdatePageUse::required;

// The build suffix "+60" is part of the version given but not of the title, which reads 1.5.0. The
// default size comes out as 24 МБ.
State offered(Phase phase, std::optional<std::int64_t> bytes = 24'000'000) {
    return State{.phase = phase, .version = QStringLiteral("1.5.0+60"), .bytes = bytes};
}

// Progress and stage are separate inputs. Without progress the bar runs and the text has no
// percentage; Stage::retrying replaces the text while the bar keeps its value.
State downloading(std::optional<double> progress, std::optional<Stage> stage = Stage::downloading) {
    State state = offered(Phase::downloading);
    state.progress = progress;
    state.stage = stage;
    return state;
}

State preparing(Stage stage) {
    State state = offered(Phase::preparing);
    state.stage = stage;
    // Progress the updater still reports is not shown outside the download.
    state.progress = 0.5;
    return state;
}

// Keeps the version and size of the offer, as the page goes on showing them next to the error.
State failed() {
    State state = offered(Phase::error);
    state.failureCode = UpdateFailureCode::tls;
    return state;
}

// Sizes count a million bytes to the megabyte: 1'499'999 rounds to 1 and 1'500'000 to 2. Below
// half a megabyte one decimal is kept, a single byte is raised to 0,1, and zero bytes hide the
// line. A progress of 0.125 is 12.5 percent, shown as 13%, with the bar at 125. The back button
// belongs to the optional rows alone, and while downloading the cancel button takes the place of
// the main one.
INSTANTIATE_TEST_SUITE_P(
    Phases, DesktopUpdatePageInputsTest,
    ::testing::Values(
        InputsCase{"OptionalIdle", {}, kOptional,
                   {.title = QStringLiteral("Обновление приложения"), .action = kDownload, .back = true}},
        InputsCase{"RequiredIdle", {}, kRequired,
                   {.title = QStringLiteral("Обновление приложения"), .action = QStringLiteral("Повторить проверку"),
                    .actionEnabled = true}},
        InputsCase{"Available1499999Bytes", offered(Phase::available, 1'499'999), kOptional,
                   {.title = kVersion150, .size = QStringLiteral("1 МБ"), .action = kDownload, .actionEnabled = true,
                    .back = true}},
        InputsCase{"Available1500000Bytes", offered(Phase::available, 1'500'000), kRequired,
                   {.title = kVersion150, .size = QStringLiteral("2 МБ"), .action = kDownload, .actionEnabled = true}},
        InputsCase{"AvailableUnderHalfAMegabyte", offered(Phase::available, 449'999), kRequired,
                   {.title = kVersion150, .size = QStringLiteral("0,4 МБ"), .action = kDownload, .actionEnabled = true}},
        InputsCase{"AvailableJustUnderHalfAMegabyte", offered(Phase::available, 499'999), kRequired,
                   {.title = kVersion150, .size = QStringLiteral("0,5 МБ"), .action = kDownload, .actionEnabled = true}},
        InputsCase{"AvailableOneByte", offered(Phase::available, 1), kRequired,
                   {.title = kVersion150, .size = QStringLiteral("0,1 МБ"), .action = kDownload, .actionEnabled = true}},
        InputsCase{"AvailableNoBytes", offered(Phase::available, 0), kRequired,
                   {.title = kVersion150, .action = kDownload, .actionEnabled = true}},
        InputsCase{"DownloadingAnEighth", downloading(0.125), kOptional,
                   {.title = kVersion150, .size = QStringLiteral("24 МБ"), .stage = QStringLiteral("Загрузка · 13%"),
                    .progress = 125, .cancel = true, .back = true}},
        InputsCase{"DownloadingWithoutProgress", downloading(std::nullopt), kRequired,
                   {.title = kVersion150, .size = QStringLiteral("24 МБ"), .stage = QStringLiteral("Загрузка…"),
                    .progress = -1, .cancel = true}},
        InputsCase{"DownloadingRetried", downloading(0.4, Stage::retrying), kRequired,
                   {.title = kVersion150, .size = QStringLiteral("24 МБ"),
                    .stage = QStringLiteral("Повторяем загрузку…"), .progress = 400, .cancel = true}},
        InputsCase{"PreparingChecking", preparing(Stage::checking), kRequired,
                   {.title = kVersion150, .size = QStringLiteral("24 МБ"),
                    .stage = QStringLiteral("Проверяем обновление…"), .progress = -1, .action = kDownload}},
        InputsCase{"PreparingVerifying", preparing(Stage::verifying), kOptional,
                   {.title = kVersion150, .size = QStringLiteral("24 МБ"), .stage = QStringLiteral("Проверяем файл…"),
                    .progress = -1, .action = kDownload, .back = true}},
        InputsCase{"Ready", offered(Phase::ready), kOptional,
                   {.title = kVersion150, .size = QStringLiteral("24 МБ"),
                    .action = kInstall, .actionEnabled = true, .back = true}},
        InputsCase{"Installing", offered(Phase::installing), kRequired,
                   {.title = kVersion150, .size = QStringLiteral("24 МБ"),
                    .stage = QStringLiteral("Устанавливаем обновление…"), .progress = -1, .action = kDownload}},
        InputsCase{"Failed", failed(), kRequired,
                   {.title = kVersion150, .size = QStringLiteral("24 МБ"),
                    .error = updateFailureMessage(UpdateFailureCode::tls),
                    .action = QStringLiteral("Повторить загрузку"), .actionEnabled = true}},
        InputsCase{"FailedWithoutCode", State{.phase = Phase::error}, kOptional,
                   {.title = QStringLiteral("Обновление приложения"),
                    .error = QStringLiteral("Обновление не удалось скачать. Повторите загрузку."),
                    .action = QStringLiteral("Повторить загрузку"), .actionEnabled = true, .back = true}}),
    [](const auto& info) { return std::string(info.param.name); });

// No notes and blank notes are different inputs. QString() lets the published release's text in,
// while notes of spaces and a line break count as given and lead to the fallback sentence,
// although a release is there. In both fallback rows the way to the details is hidden.
TEST(DesktopUpdatePageNotesTest, TheUpdatersNotesElseThePublishedOnes) {
    const IosPublishedRelease published(QStringLiteral("1.5.0"), QStringLiteral("Опубликованные заметки"), 60);
    const struct {
        QString notes;
        std::optional<IosPublishedRelease> release;
        QString summary;
        bool details;
    } rows[] = {
        {kNotes, published, QStringLiteral("Подключение стало быстрее и устойчивее в сетях с потерями."), true},
        {QString(), published, QStringLiteral("Опубликованные заметки"), true},
        {QString(), std::nullopt, QStringLiteral("Доступна новая версия приложения."), false},
        {QStringLiteral(" \n "), published, QStringLiteral("Доступна новая версия приложения."), false},
    };
    for (const auto& row : rows) {
        auto updates = std::make_shared<test::FakeDesktopAppUpdates>(
            State{.phase = Phase::available, .notes = row.notes, .publishedRelease = row.release});
        const DesktopUpdatePage page(updates, UpdatePageUse::optional, nullptr);
        EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("app-update-summary"))->text(), row.summary)
            << row.notes.toStdString();
        EXPECT_EQ(!page.findChild<QWidget*>(QStringLiteral("app-update-details"))->isHidden(), row.details)
            << row.notes.toStdString();
    }
}

// The optional page pushed over a home on a shown window, as the home opens it.
class DesktopUpdatePageTest : public ::testing::Test {
public:
    // The members are ready when this body runs, so the theme is already installed when the first
    // widgets are put together. The window has to be shown: paintTwice() waits for real paints,
    // and press() wants its button visible.
    DesktopUpdatePageTest() {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(navigator);
        navigator->setHome(new QLabel(QStringLiteral("home")));
        window.resize(440, 760);
        window.show();
    }

    // Lets go of any step a test still holds back, before the members it might touch are
    // destroyed.
    ~DesktopUpdatePageTest() override { updates->steps.releaseAll(); }

    // Hands the page to the navigator. The plain pointer `page` follows the page opened last, and
    // the helpers below work on that one, so open() has to come before them and `page` must not be
    // used once its page is popped and deleted.
    DesktopUpdatePage* open(UpdatePageUse use = UpdatePageUse::optional) {
        page = new DesktopUpdatePage(updates, use, lifecycle);
        navigator->push(page, {QString::fromLatin1(DesktopUpdatePage::kRouteName)});
        return page;
    }

    QPushButton* button(const char* key) const { return page->findChild<QPushButton*>(QString::fromLatin1(key)); }
    // click() does nothing on a disabled button but still works on a hidden one, so both are
    // checked first. A failed ASSERT leaves only this helper: the click is skipped and the calling
    // test goes on.
    void press(const char* key) const {
        QPushButton* pressed = button(key);
        ASSERT_TRUE(pressed->isVisible() && pressed->isEnabled()) << key;
        pressed->click();
    }
    void openDetails() const {
        auto* row = page->findChild<QAbstractButton*>(QStringLiteral("app-update-details-row"));
        EXPECT_TRUE(row->isVisible());
        row->click();
    }
    // Changes the phase and keeps the version, notes, size and stage. The progress is replaced
    // too, so leaving it out clears the earlier value.
    void setPhase(Phase phase, std::optional<double> progress = std::nullopt) {
        State state = updates->state();
        state.phase = phase;
        state.progress = progress;
        updates->set(state);
    }
    // Two paints of the window: an install waiting for the first has run by the end.
    void paintTwice() {
        for (int paint = 0; paint < 2; ++paint) {
            bool painted = false;
            // The callback holds a reference to a flag that lives for one round, so the wait below
            // has to last until the callback has run.
            RootNavigator::afterNextPaint(navigator, [&painted] { painted = true; });
            test::waitUntil([&painted] { return painted; });
        }
    }

    // Members are destroyed in reverse order. Declared first, the theme goes last, after the
    // window and the widgets in it; the clock and the updater outlive the window for the same
    // reason.
    const QuilThemeInstallation theme;
    test::FakeClock clock;
    // Starts with a version on offer, so the first press of the main button asks for the download.
    std::shared_ptr<test::FakeDesktopAppUpdates> updates = std::make_shared<test::FakeDesktopAppUpdates>(
        State{.phase = Phase::available, .version = QStringLiteral("1.5.0"), .notes = kNotes, .bytes = 24'300'000});
    std::shared_ptr<test::FakeAppLifecycle> lifecycle = std::make_shared<test::FakeAppLifecycle>();
    QWidget window;
    // Made without a parent. The layout in the constructor gives it to the window, which deletes
    // it.
    RootNavigator* navigator = new RootNavigator(nullptr, &clock);
    DesktopUpdatePage* page = nullptr;
};

// What happens between the user's "Скачать и установить" and the updater's ready.
struct MeanwhileCase {
    const char* name;
    // Runs while the updater is downloading. It gets the whole fixture, which is why the fixture's
    // helpers and members are public.
    std::function<void(DesktopUpdatePageTest&)> meanwhile;
    // All calls the updater has received by the end, in order.
    QStringList calls;
};

// Adds a parameter to the plain fixture, which the TEST_F cases go on using without one.
class DesktopUpdatePageInstallTest : public DesktopUpdatePageTest,
                                     public ::testing::WithParamInterface<MeanwhileCase> {};

// The press leaves a wish to install as soon as the updater is ready. Plain progress through the
// phases keeps the wish; the app leaving the front, a page on top or a failure drops it for good,
// even when that is over before ready comes. The button reads kInstall in each case, so after a
// dropped wish the install is still one press away.
TEST_P(DesktopUpdatePageInstallTest, InstallsByItselfOnlyWhileInFrontAndOnTop) {
    open();
    press("app-update-action");
    setPhase(Phase::downloading, 0.3);
    GetParam().meanwhile(*this);
    setPhase(Phase::preparing);
    setPhase(Phase::ready);
    paintTwice();
    EXPECT_EQ(updates->calls, GetParam().calls);
    EXPECT_EQ(button("app-update-action")->text(), kInstall);
}

// The calls when the install is left to the user; the list below is for an install that follows by
// itself.
const QStringList kDownloaded{QStringLiteral("download")};
const QStringList kInstalled{QStringLiteral("download"), QStringLiteral("install")};

INSTANTIATE_TEST_SUITE_P(
    Meanwhile, DesktopUpdatePageInstallTest,
    ::testing::Values(
        MeanwhileCase{"Nothing", [](DesktopUpdatePageTest&) {}, kInstalled},
        MeanwhileCase{"AppHiddenAndBack",
                      [](DesktopUpdatePageTest& t) {
                          // The app is in front again well before ready arrives, which shows that
                          // coming back does not restore the wish.
                          t.lifecycle->set(AppLifecycleState::hidden);
                          t.lifecycle->set(AppLifecycleState::resumed);
                      },
                      kDownloaded},
        MeanwhileCase{"AnotherAppInFrontAndBack",
                      [](DesktopUpdatePageTest& t) {
                          // Losing the front is enough to drop the wish; the app needn't be
                          // hidden.
                          t.lifecycle->set(AppLifecycleState::inactive);
                          t.lifecycle->set(AppLifecycleState::resumed);
                      },
                      kDownloaded},
        MeanwhileCase{"NotesOpenedAndClosed",
                      [](DesktopUpdatePageTest& t) {
                          // The notes page covers this one and is gone again before ready arrives,
                          // so having been covered is what counts.
                          t.openDetails();
                          EXPECT_EQ(t.navigator->routeNames().back(), QStringLiteral("/update/details"));
                          t.navigator->handleBack();
                      },
                      kDownloaded},
        MeanwhileCase{"UpdaterFailedAndRecovered",
                      [](DesktopUpdatePageTest& t) {
                          // The second download starts without a press of its own, so nothing has
                          // asked for an install after it.
                          t.setPhase(Phase::error);
                          t.setPhase(Phase::downloading, 0.5);
                      },
                      kDownloaded}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike in the table, the page is still covered when ready arrives. Paints are awaited both
// before and after the pop, so an install merely put off until the page is on top again would be
// caught as well.
TEST_F(DesktopUpdatePageTest, ReadyUnderAnotherPageWaitsForNothing) {
    open();
    press("app-update-action");
    setPhase(Phase::downloading, 0.9);
    navigator->push(new QLabel(QStringLiteral("over")), {QStringLiteral("/other")});
    setPhase(Phase::ready);
    paintTwice();
    navigator->pop();
    paintTwice();
    EXPECT_EQ(updates->calls, kDownloaded) << "the wish was used up while another page lay on top";
}

// With ready already set, the install waits only for the next paint. Leaving the front in that gap
// must still stop it.
TEST_F(DesktopUpdatePageTest, TheAppLeavingTheFrontBeforeThePaintStopsTheInstall) {
    open();
    press("app-update-action");
    setPhase(Phase::downloading, 0.9);
    setPhase(Phase::ready);
    lifecycle->set(AppLifecycleState::hidden);
    paintTwice();
    EXPECT_EQ(updates->calls, kDownloaded);
}

// Takes one page through a refused start, a slow start and a refused cancel. The order matters, as
// each part begins with what the one before left on the page.
TEST_F(DesktopUpdatePageTest, RefusedStepsShowTheirSentences) {
    open();
    // Makes the fake refuse the step. The phase stays as it was, so the sentence comes from the
    // page and not from the updater's state.
    updates->answers[Op::performAction] = false;
    press("app-update-action");
    EXPECT_EQ(lineOf(page, "app-update-error"), QString::fromUtf8(DesktopUpdatePage::kStartFailed));
    EXPECT_TRUE(button("app-update-action")->isEnabled()) << "ready for another try";

    updates->answers[Op::performAction] = true;
    // Holds the next step open until release(), which gives the test a stretch of time in which
    // the page is busy.
    updates->steps.holdNext(Op::performAction);
    press("app-update-action");
    EXPECT_EQ(lineOf(page, "app-update-error"), std::nullopt) << "a new action clears the sentence";
    EXPECT_FALSE(button("app-update-action")->isEnabled()) << "busy while the step starts";
    // A click during the held step must not reach the updater. The list checked below has two
    // downloads, the refused one and the held one, and a third would mean this click got through.
    button("app-update-action")->click();
    updates->steps.release(Op::performAction);
    // Lets the work that follows the release run, so the page has seen the step end before its
    // button is read.
    test::FakeClock::drain();
    EXPECT_TRUE(button("app-update-action")->isEnabled());
    EXPECT_EQ(updates->calls, (QStringList{QStringLiteral("download"), QStringLiteral("download")}));

    setPhase(Phase::downloading, 0.2);
    updates->answers[Op::cancelDownload] = false;
    press("app-update-cancel");
    EXPECT_EQ(lineOf(page, "app-update-error"), QString::fromUtf8(DesktopUpdatePage::kCancelFailed));
    // The cancel was refused, so the download goes on, but the install no longer follows it.
    setPhase(Phase::ready);
    paintTwice();
    // With the cancel as the last call, no install can have come after it.
    EXPECT_EQ(updates->calls.back(), QStringLiteral("cancelDownload"));
}

TEST_F(DesktopUpdatePageTest, TheRequiredPageChecksAgainAndCannotBeLeft) {
    // The default state is an idle updater with no version on offer. On the required page the main
    // button then asks for a new check instead of a download.
    updates->set(State{});
    open(UpdatePageUse::required);
    press("app-update-action");
    EXPECT_EQ(updates->calls, QStringList{QStringLiteral("check manual")});
    EXPECT_TRUE(page->findChild<QToolButton*>(QStringLiteral("back"))->isHidden());
}

TEST_F(DesktopUpdatePageTest, TheBackButtonLeavesTheOptionalPage) {
    open();
    // Turns null when the page is deleted, where the fixture's plain pointer would go on holding
    // the old address.
    QPointer<DesktopUpdatePage> opened(page);
    auto* back = page->findChild<QToolButton*>(QStringLiteral("back"));
    // The click goes to whatever lies on top at the arrow, as a pointer's does.
    page->layout()->activate();
    // The page's layout has to settle first and then the one around the arrow, since the point to
    // click is worked out from the arrow's geometry.
    back->parentWidget()->layout()->activate();
    QWidget* hit = test::clickAt(*page, back->mapTo(page, back->rect().center()));
    ASSERT_EQ(hit, back) << (hit != nullptr ? hit->objectName().toStdString() : "nothing");
    // Only the home is left.
    EXPECT_EQ(navigator->pageCount(), 1);
    // Deferred deletes wait for an event loop to take them up. Sending them by hand lets the check
    // below see the page gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(opened.isNull());
}

// Announcements follow the text, not the updates: 0.101 and 0.104 both read 10%, so the second
// stays silent, and the same failure set twice is heard once. Five updates give three
// announcements.
TEST_F(DesktopUpdatePageTest, StageAndErrorLinesAreAnnouncedWhenTheyChange) {
    open();
    std::vector<QString> heard;
    QObject::connect(page->view(), &QuilUpdatePage::announced, page,
                     [&heard](QLabel* line) { heard.push_back(line->objectName() + QLatin1Char(' ') + line->text()); });
    setPhase(Phase::downloading, 0.101);
    setPhase(Phase::downloading, 0.104);
    setPhase(Phase::downloading, 0.2);
    updates->set(failed());
    updates->set(failed());
    EXPECT_EQ(heard, (std::vector<QString>{QStringLiteral("app-update-stage Загрузка · 10%"),
                                           QStringLiteral("app-update-stage Загрузка · 20%"),
                                           QStringLiteral("app-update-error ") +
                                               updateFailureMessage(UpdateFailureCode::tls)}));
}

TEST_F(DesktopUpdatePageTest, TheNotesPageListsTheItems) {
    open();
    openDetails();
    auto* notes = navigator->topPage();
    ASSERT_NE(qobject_cast<UpdateReleaseNotesPage*>(notes), nullptr);
    EXPECT_EQ(notes->objectName(), QStringLiteral("app-update-notes-page"));
    EXPECT_EQ(notes->findChild<QLabel*>(QStringLiteral("app-update-notes-title"))->text(), QStringLiteral("Версия 1.5.0"));
    QStringList rows;
    // findChildren() follows the order of the widget tree, and the comparison below is ordered, so
    // the rows must be put into the page in the order of the items.
    for (const auto* label : notes->findChildren<QLabel*>(QStringLiteral("app-update-note-text"))) {
        rows << label->text();
    }
    EXPECT_EQ(rows, appUpdateNoteItems(kNotes));
    // Keeps the comparison above from passing with two empty lists: kNotes has three bullets.
    EXPECT_EQ(rows.size(), 3);
    notes->findChild<QToolButton*>(QStringLiteral("back"))->click();
    EXPECT_EQ(navigator->topPage(), page);
}

// The page over the app's real updater, a download of which is ready: "Установить" shows the
// root command in the app's own dialog, and the page behind it keeps the downloaded state, as
// the install is the user's to run: it never claims to install nor offers the download again.
TEST(DesktopUpdatePageOverTheUpdaterTest, BehindTheCommandThePageKeepsTheDownloadedState) {
    const QuilThemeInstallation theme;
    test::UpdateFeedRig rig;
    rig.publish(test::UpdateFeedRig::Release());
    const auto updates = rig.bridge([](host::UpdatesChannelHandler::Settings& settings) {
        settings.showGuide = host::UpdatesChannelHandler::showInstallGuide;
    });
    // The check, the first action and the ready phase must all be through before the page is
    // built, so that it opens on a finished download.
    ASSERT_TRUE(test::runTask(updates->check(UpdateCheckKind::manual)));
    ASSERT_TRUE(test::runTask(updates->performAction()));
    test::waitUntil([&updates] { return updates->phase() == Phase::ready; });

    RootNavigator navigator(nullptr, &rig.clock);
    navigator.setHome(new QLabel(QStringLiteral("home")));
    navigator.resize(440, 760);
    navigator.show();
    // The guide dialog is looked for on this navigator, so the global key points at it for the
    // length of the test.
    rootNavKey.attach(&navigator);
    // The key is global and outlives the test, so it must let go of the navigator on each way out,
    // also when an ASSERT returns early. Declared after the navigator, the guard runs before the
    // navigator is destroyed.
    const auto detach = qScopeGuard([] { rootNavKey.attach(nullptr); });
    auto* page = new DesktopUpdatePage(updates, UpdatePageUse::optional, nullptr);
    navigator.push(page, {QString::fromLatin1(DesktopUpdatePage::kRouteName)});
    // Keeps the whole view, not just the button. Later readings must equal it field by field, so a
    // stage line, a running bar or a return to the download label fails the test.
    const Shown downloaded = shownBy(*page);
    ASSERT_EQ(downloaded.action, kInstall);
    ASSERT_TRUE(downloaded.actionEnabled);
    EXPECT_EQ(downloaded.stage, std::nullopt);

    page->findChild<QPushButton*>(QStringLiteral("app-update-action"))->click();
    // The dialog need not be up when click() returns, so it is waited for. The drain then lets the
    // page take in whatever the step still changes before it is read.
    test::waitUntil([&navigator] { return !navigator.dialogs().empty(); });
    test::FakeClock::drain();
    EXPECT_EQ(shownBy(*page), downloaded) << "while the command is shown";
    auto* dialog = qobject_cast<NativeGuideDialog*>(navigator.dialogs().front());
    ASSERT_NE(dialog, nullptr);
    // The command has to name the file the rig published, which ties the dialog to this update.
    EXPECT_TRUE(dialog->guide().command.contains(QString::fromStdString(test::UpdateFeedRig::Release().name)));

    dialog->closeButton()->click();
    test::FakeClock::drain();
    EXPECT_EQ(shownBy(*page), downloaded) << "once it is closed";
    // Shuts the updater down while the rig it was made from still exists.
    updates->dispose();
}

// Pixels of `image` within `tolerance` of `color` on each channel.
int pixelsNear(const QImage& image, QColor color, int tolerance = 12) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // All three channels must match. With the default tolerance of 12, a channel of 200
            // accepts values from 188 to 212, which lets slightly blended pixels in.
            if (std::abs(pixel.red() - color.red()) <= tolerance && std::abs(pixel.green() - color.green()) <= tolerance &&
                std::abs(pixel.blue() - color.blue()) <= tolerance) {
                ++count;
            }
        }
    }
    return count;
}

// Set QUIL_UPDATE_PAGE_GRABS to a folder to keep the grabs.
void keep(QWidget& window, const QString& name) {
    // Lets pending layout and paint events run, so the grab shows the state set just before.
    QCoreApplication::processEvents();
    // Taken even when no folder is set, so the window is painted in each run and only the saving
    // depends on the variable.
    const QImage image = window.grab().toImage();
    const QByteArray folder = qgetenv("QUIL_UPDATE_PAGE_GRABS");
    if (!folder.isEmpty()) {
        // save() doesn't create folders, so the one named must exist already.
        image.save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
}

// Takes one window through four looks and grabs each. The checks beside the grabs count pixels or
// compare rectangles, so they need no golden image.
TEST_F(DesktopUpdatePageTest, Screens) {
    open();
    setPhase(Phase::downloading, 0.42);
    keep(window, QStringLiteral("optional-downloading"));
    const QPushButton* cancel = button("app-update-cancel");
    // mapTo() gives the button's corner in window coordinates. The whole rectangle must lie within
    // the window, so a panel pushed past the lower edge fails.
    EXPECT_TRUE(window.rect().contains(QRect(cancel->mapTo(&window, QPoint(0, 0)), cancel->size())))
        << "the bottom panel fits the window";
    EXPECT_GT(pixelsNear(page->findChild<QProgressBar*>()->grab().toImage(), QColor::fromRgba(colors::kAccent)), 100)
        << "the bar fills in the accent";

    updates->set(State{.phase = Phase::idle, .version = QStringLiteral("1.5.0"), .notes = kNotes,
                       .requiresUpdate = true});
    // Takes the optional page away first, so the required one lies directly over the home. open()
    // then moves `page` to the new page, which the checks below read.
    navigator->pop();
    open(UpdatePageUse::required);
    keep(window, QStringLiteral("required-idle"));
    EXPECT_GT(pixelsNear(button("app-update-action")->grab().toImage(), QColor::fromRgba(colors::kDeepRed)), 500)
        << "the filled main button";

    // failed() carries no notes, and without them the row that openDetails() presses further down
    // would be hidden.
    State failedWithNotes = failed();
    failedWithNotes.notes = kNotes;
    updates->set(failedWithNotes);
    keep(window, QStringLiteral("required-failed"));
    // Letters cover little of their label, so 20 matching pixels are enough here, against 100 for
    // the bar and 500 for the button.
    EXPECT_GT(pixelsNear(page->findChild<QLabel*>(QStringLiteral("app-update-error"))->grab().toImage(),
                         theme.theme().colors.error),
              20);

    openDetails();
    keep(window, QStringLiteral("notes"));
    const auto rows = navigator->topPage()->findChildren<QLabel*>(QStringLiteral("app-update-note-text"));
    ASSERT_EQ(rows.size(), 3);
    for (const QLabel* row : rows) {
        EXPECT_TRUE(row->isVisible());
        EXPECT_TRUE(window.rect().contains(QRect(row->mapTo(&window, QPoint(0, 0)), row->size())));
        // A label squeezed by its layout is still visible and inside the window, so only its
        // height gives it away: with a font height of 16, a row of 8 pixels or less fails.
        EXPECT_GT(row->height(), row->fontMetrics().height() / 2) << "laid out, not squeezed";
    }
}

}  // namespace
}  // namespace quil
