/*
 * Drives the black box console page over a real controller and checks what it shows, sends and
 * reloads. The fakes for service, store and notifications hold the state; a test sets them up,
 * opens the page, acts on its widgets by object name and then drains the fake clock so that the
 * controller's coroutines and the page catch up. Steps of a fake can be held, failed or released,
 * which freezes the page in the middle of a call. openActivated() stores a grant first and lands
 * on the reports, while open() alone starts at the access view.
 */
#include "app/quil/ui/black_box_page.h"

#include "app/features/root/root_navigator.h"
#include "app/quil/domain/black_box_controller.h"
#include "app/quil/ui/black_box_shared.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_black_box_backend.h"
#include "tests/support/fake_black_box_push.h"
#include "tests/support/fake_black_box_store.h"
#include "tests/support/fake_clock.h"
#include "tests/support/golden_image.h"
#include "tests/support/qt_printers.h"
#include "tests/support/zone_scope.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QWheelEvent>

#include <memory>

namespace quil {
namespace {

using test::FakeAppLifecycle;
using test::FakeBlackBoxBackend;
using test::FakeBlackBoxPush;
using test::FakeBlackBoxStore;
using test::FakeClock;
using test::fakeReport;
using BackendOp = FakeBlackBoxBackend::Op;
using StoreOp = FakeBlackBoxStore::Op;

const QString kBuild = QStringLiteral("1.4.0+88");
const QString kCheckFailed = QStringLiteral("Не удалось проверить доступ. Повторите попытку.");
const QString kCodeRefused = QStringLiteral("Введите четырёхзначный код.");

QCoro::Task<QString> installedBuild() {
    co_return kBuild;
}

// Twelve hexadecimal digits padded with zeros: idOf(2) is "f:000000000002", the text the search
// test looks for in upper case.
QString idOf(int i) {
    return QStringLiteral("f:%1").arg(i, 12, 16, QLatin1Char('0'));
}

// Delivers the press and the release straight to the widget, so it works on a page that isn't
// shown and has no focus.
void sendKey(QWidget* widget, int key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &release);
}

void type(QWidget* widget, const QString& text) {
    // The line edit inserts the event's text, so each letter can go out as Key_A; digits carry
    // their own key code.
    for (const QChar c : text) {
        sendKey(widget, c.isDigit() ? Qt::Key_0 + c.digitValue() : Qt::Key_A, QString(c));
    }
}

// The console page over a real controller whose service, native store and notifications are
// state-based fakes; the app's lifecycle moves by hand.
class BlackBoxPageTest : public ::testing::Test {
protected:
    // Held calls are released and drained while the page still lives, so their continuations find
    // it; the second drain runs what its destruction left behind.
    void TearDown() override {
        backend->steps.releaseAll();
        store->steps.releaseAll();
        push->steps.releaseAll();
        FakeClock::drain();
        page.reset();
        FakeClock::drain();
    }

    // Each call gives a new controller over the same fakes, so a grant stored under one is there
    // for the next.
    std::shared_ptr<BlackBoxController> makeController() {
        return std::make_shared<BlackBoxController>(backend, [] { return installedBuild(); }, store, push);
    }

    void open() {
        // The page is sized but not shown; the helpers below therefore ask isVisibleTo() the page,
        // which disregards that.
        page = std::make_unique<QuilBlackBox>(controller, lifecycle);
        page->resize(820, 900);
        FakeClock::drain();
    }

    // Listed by the service, stored grant for this build: the page opens on the reports.
    void openActivated(std::vector<BlackBoxReport> reports) {
        backend->reports = std::move(reports);
        // Large enough for the reports of these tests to arrive in one page; a test that needs
        // paging lowers it afterwards.
        backend->pageSize = 50;
        // Takes the grant from the service directly, past the controller, which then finds it in
        // the store on opening.
        store->stored = test::runTask(backend->activate(kBuild, backend->code));
        open();
        // A failed ASSERT here leaves this helper alone; the test that called it goes on.
        ASSERT_TRUE(controller->activated());
        ASSERT_FALSE(page->showsAccessView());
    }

    template <typename W>
    W* find(const char* key) const {
        return page->findChild<W*>(QString::fromLatin1(key));
    }
    bool shows(const char* key) const {
        const auto* widget = page->findChild<QWidget*>(QString::fromLatin1(key));
        return widget && widget->isVisibleTo(page.get());
    }
    // Empty both for a label that is missing or hidden and for one without text, so comparing with
    // QString() checks that nothing is said.
    QString textOf(const char* key) const {
        const auto* label = find<QLabel>(key);
        return label && label->isVisibleTo(page.get()) ? label->text() : QString();
    }
    // Ids as the page's filter lets them through, in list order; card() looks at the built widgets
    // instead.
    std::vector<QString> visibleIds() const {
        std::vector<QString> ids;
        for (const auto& report : page->visibleReports()) {
            ids.push_back(report.id);
        }
        return ids;
    }
    QWidget* card(const QString& id) const {
        // Cards share one object name and are told apart by their reportId property; null means
        // the report has no card.
        for (auto* widget : page->findChildren<QWidget*>(QStringLiteral("black-box-report"))) {
            if (widget->property("reportId").toString() == id) {
                return widget;
            }
        }
        return nullptr;
    }
    // The page as shown at `size`, once its layout has settled.
    QImage grab(QSize size) const {
        // The first rendering gives the page its size, the drain lets posted layout work run, and
        // the second yields the picture.
        test::renderWidget(*page, size);
        FakeClock::drain();
        return test::renderWidget(*page, size);
    }
    void search(const QString& text) const {
        find<QLineEdit>(QuilBlackBox::kSearchKey)->setText(text);
    }

    // Declared before the page, so the theme outlives the widgets that are drawn with it.
    QuilThemeInstallation theme;
    std::shared_ptr<FakeBlackBoxBackend> backend = std::make_shared<FakeBlackBoxBackend>();
    std::shared_ptr<FakeBlackBoxStore> store = std::make_shared<FakeBlackBoxStore>();
    std::shared_ptr<FakeBlackBoxPush> push = std::make_shared<FakeBlackBoxPush>();
    // Built from the three fakes above, so it must stay declared below them: members are
    // initialised in this order.
    std::shared_ptr<BlackBoxController> controller = makeController();
    std::shared_ptr<FakeAppLifecycle> lifecycle = std::make_shared<FakeAppLifecycle>();
    std::unique_ptr<QuilBlackBox> page;
};

TEST_F(BlackBoxPageTest, TheAccessViewFollowsTheCheckOfAccess) {
    // Held before the page opens, because opening starts the read of the stored grant.
    store->steps.holdNext(StoreOp::load);
    open();
    EXPECT_TRUE(page->showsAccessView());
    EXPECT_EQ(textOf(QuilBlackBox::kCheckingKey), "Проверяем доступ…");
    EXPECT_TRUE(shows(QuilBlackBox::kProgressKey));
    EXPECT_EQ(find<QProgressBar>(QuilBlackBox::kProgressKey)->accessibleName(), "Загрузка чёрного ящика");
    EXPECT_FALSE(shows(QuilBlackBox::kCodeKey));
    EXPECT_FALSE(shows(QuilBlackBox::kRetryKey));
    EXPECT_FALSE(shows(QuilBlackBox::kRefreshKey));

    // The held read now fails, which ends the check and offers a retry.
    store->steps.release(StoreOp::load, ErrorPtr::make(StateError(QStringLiteral("store unreadable"))));
    FakeClock::drain();
    EXPECT_FALSE(shows(QuilBlackBox::kCheckingKey));
    EXPECT_FALSE(shows(QuilBlackBox::kProgressKey));
    EXPECT_TRUE(shows(QuilBlackBox::kRetryKey));
    EXPECT_EQ(find<QPushButton>(QuilBlackBox::kRetryKey)->text(), "Повторить");
    EXPECT_EQ(textOf(QuilBlackBox::kAccessErrorKey), kCheckFailed);

    // The second read isn't held and finds nothing stored, so the page asks for the code.
    find<QPushButton>(QuilBlackBox::kRetryKey)->click();
    FakeClock::drain();
    ASSERT_TRUE(controller->loaded());
    EXPECT_EQ(textOf(QuilBlackBox::kAccessErrorKey), QString());
    auto* code = find<QLineEdit>(QuilBlackBox::kCodeKey);
    EXPECT_TRUE(shows(QuilBlackBox::kCodeKey));
    EXPECT_TRUE(code->isEnabled());
    EXPECT_EQ(code->echoMode(), QLineEdit::Password);
    EXPECT_EQ(code->accessibleName(), "Код доступа");
    EXPECT_EQ(code->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, code), 0x2022);
    EXPECT_TRUE(code->inputMethodHints().testFlags(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData));
    EXPECT_TRUE(shows(QuilBlackBox::kOpenKey));
    EXPECT_EQ(find<QPushButton>(QuilBlackBox::kOpenKey)->text(), "Открыть");
}

TEST_F(BlackBoxPageTest, TheCodeTakesFourDigitsAndReachesTheControllerAsTyped) {
    open();
    auto* code = find<QLineEdit>(QuilBlackBox::kCodeKey);
    code->setFocus();
    // Letters are dropped as they are typed: of "1a2b3" the field keeps "123".
    type(code, QStringLiteral("1a2b3"));
    EXPECT_EQ(code->text(), "123");
    find<QPushButton>(QuilBlackBox::kOpenKey)->click();
    // The field is emptied by the click itself, before any queued work runs.
    EXPECT_EQ(code->text(), QString());
    FakeClock::drain();
    EXPECT_EQ(backend->count(BackendOp::activate), 0u);  // refused by the controller itself
    EXPECT_EQ(textOf(QuilBlackBox::kAccessErrorKey), kCodeRefused);
    EXPECT_FALSE(controller->activated());

    type(code, QStringLiteral("12345"));
    EXPECT_EQ(code->text(), "1234");
    // Keeps the service's answer back, so that the state during the check can be looked at.
    backend->steps.holdNext(BackendOp::activate);
    sendKey(code, Qt::Key_Return, QStringLiteral("\r"));
    FakeClock::drain();
    ASSERT_EQ(backend->count(BackendOp::activate), 1u);
    EXPECT_EQ(backend->callsOf(BackendOp::activate)[0].pin, "1234");
    EXPECT_FALSE(code->hasFocus());
    // While the check runs nothing can be typed or sent again.
    EXPECT_FALSE(code->isEnabled());
    EXPECT_FALSE(find<QPushButton>(QuilBlackBox::kOpenKey)->isEnabled());
    backend->steps.release(BackendOp::activate);
    FakeClock::drain();
    EXPECT_TRUE(controller->activated());
    EXPECT_FALSE(page->showsAccessView());
}

TEST_F(BlackBoxPageTest, AHalfTypedCodeIsGoneOnceTheAppLeavesTheFront) {
    open();
    auto* code = find<QLineEdit>(QuilBlackBox::kCodeKey);
    // Going inactive alone keeps the digits; going on to hidden or paused wipes them.
    for (const auto state : {AppLifecycleState::hidden, AppLifecycleState::paused}) {
        // The second pass begins where the first left the app, in hidden, so it is brought back
        // before typing.
        lifecycle->set(AppLifecycleState::resumed);
        FakeClock::drain();
        type(code, QStringLiteral("12"));
        lifecycle->set(AppLifecycleState::inactive);
        FakeClock::drain();
        EXPECT_EQ(code->text(), "12");
        lifecycle->set(state);
        FakeClock::drain();
        EXPECT_EQ(code->text(), QString()) << appLifecycleStateName(state).toStdString();
    }
}

std::vector<BlackBoxReport> mixedReports() {
    // One feedback, two errors, one server and one unknown: the chips' counts below follow from
    // this mix.
    std::vector<BlackBoxReport> reports{
        fakeReport(idOf(1), BlackBoxReportKind::feedback), fakeReport(idOf(2), BlackBoxReportKind::error),
        fakeReport(idOf(3), BlackBoxReportKind::error),    fakeReport(idOf(4), BlackBoxReportKind::server),
        fakeReport(idOf(5), BlackBoxReportKind::unknown),
    };
    return reports;
}

TEST_F(BlackBoxPageTest, ChipsCountEveryKindUnderAllAndOnlyTheirOwnOtherwise) {
    openActivated(mixedReports());
    EXPECT_EQ(textOf(QuilBlackBox::kCountKey), "Загружено: 5");
    // The three kinds add up to 1 + 2 + 1 = 4; the fifth report is of the unknown kind and is
    // counted under the first chip alone.
    EXPECT_EQ(page->chipLabels(), (QStringList{"Все · 5", "Обращения · 1", "Ошибки · 2", "Серверы · 1"}));
    EXPECT_EQ(visibleIds().size(), 5u);

    find<QPushButton>("black-box-chip-error")->click();
    FakeClock::drain();
    EXPECT_EQ(controller->reportKind(), "error");
    EXPECT_EQ(page->chipLabels(), (QStringList{"Все", "Обращения", "Ошибки · 2", "Серверы"}));
    EXPECT_EQ(visibleIds(), (std::vector<QString>{idOf(2), idOf(3)}));
    EXPECT_TRUE(find<QPushButton>("black-box-chip-error")->property("selected").toBool());
    EXPECT_FALSE(find<QPushButton>("black-box-chip-all")->property("selected").toBool());
}

TEST_F(BlackBoxPageTest, AnUnknownKindIsListedOnlyUnderAllAsARecord) {
    openActivated({fakeReport(idOf(5), BlackBoxReportKind::unknown)});
    auto* record = card(idOf(5));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->findChild<QLabel*>(QStringLiteral("kind-tag"))->text(), "Запись");
    EXPECT_EQ(record->findChild<QLabel*>(QStringLiteral("kind-icon"))->property("glyph").toInt(),
              static_cast<int>(black_box::Glyph::document));
    for (const char* kind : {"feedback", "error", "server"}) {
        // A service that knows no more kinds than these three answers the record under none of them;
        // one that does anyway is still filtered here.
        backend->scriptedPages.push_back(BlackBoxReportPage{{fakeReport(idOf(5), BlackBoxReportKind::unknown)}, {}});
        // Choosing a chip asks the service again, which answers with the scripted page; the page
        // must still drop the record.
        find<QPushButton>((std::string("black-box-chip-") + kind).c_str())->click();
        FakeClock::drain();
        EXPECT_TRUE(visibleIds().empty()) << kind;
        EXPECT_EQ(textOf(QuilBlackBox::kEmptyKey), "Ничего не найдено. Измените поиск или фильтр.");
    }
}

TEST_F(BlackBoxPageTest, TheSearchMatchesEveryListedFieldIgnoringCaseAndSurroundingSpaces) {
    // The searched fields are spread over two reports, so the ids found tell which of them
    // matched.
    std::vector<BlackBoxReport> reports = {fakeReport(idOf(1)), fakeReport(idOf(2))};
    reports[0].reporterId = QStringLiteral("0123456789abcdef0123456789abcdef");
    reports[0].reporterName = QStringLiteral("Анна Петрова");
    reports[0].reporterNote = QStringLiteral("Постоянный клиент");
    reports[0].platform = QStringLiteral("macOS 14.4");
    reports[0].appVersion = QStringLiteral("2.0.1+301");
    reports[1].description = QStringLiteral("Не открывается YouTube");
    openActivated(reports);
    struct Case {
        const char* text;
        std::vector<QString> ids;
    };
    const Case cases[] = {
        {"  анна ", {idOf(1)}},
        {"ПОСТОЯННЫЙ", {idOf(1)}},
        {"MACOS 14", {idOf(1)}},
        {"2.0.1+301", {idOf(1)}},
        {"F:000000000002", {idOf(2)}},
        {"youtube", {idOf(2)}},
        {"обращение f:", {idOf(1), idOf(2)}},
        {"   ", {idOf(1), idOf(2)}},
    };
    for (const auto& [text, ids] : cases) {
        search(QString::fromUtf8(text));
        EXPECT_EQ(visibleIds(), ids) << text;
        // The clear action is the last one in the field's list and shows while the trimmed text
        // isn't empty; blanks count as no search.
        EXPECT_EQ(find<QLineEdit>(QuilBlackBox::kSearchKey)->actions().back()->isVisible(),
                  !QString::fromUtf8(text).trimmed().isEmpty())
            << text;
    }
    search(QStringLiteral("нет такого"));
    EXPECT_EQ(textOf(QuilBlackBox::kEmptyKey), "Ничего не найдено. Измените поиск или фильтр.");
    auto* clear = find<QLineEdit>(QuilBlackBox::kSearchKey)->actions().back();
    EXPECT_EQ(clear->toolTip(), "Очистить поиск");
    clear->trigger();
    EXPECT_EQ(visibleIds().size(), 2u);
}

TEST_F(BlackBoxPageTest, AReporterWithoutACardShowsNoBlock) {
    std::vector<BlackBoxReport> reports = {fakeReport(idOf(1)), fakeReport(idOf(2))};
    // A name without a reporter id: the id decides whether the block is built, not the name.
    reports[0].reporterName = QStringLiteral("Без карточки");
    reports[1].reporterId = QStringLiteral("0123456789abcdef0123456789abcdef");
    reports[1].reporterName = QStringLiteral("С карточкой");
    openActivated(reports);
    EXPECT_EQ(card(idOf(1))->findChild<QLabel*>(QString::fromLatin1(black_box::Reporter::kNameKey)), nullptr);
    const auto* name = card(idOf(2))->findChild<QLabel*>(QString::fromLatin1(black_box::Reporter::kNameKey));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "С карточкой");
    // The list carries no link; the card is the detail page's.
    EXPECT_EQ(card(idOf(2))->findChild<QPushButton*>(QString::fromLatin1(black_box::Reporter::kCardKey)), nullptr);
}

TEST_F(BlackBoxPageTest, ATappedReportSignalsItsId) {
    openActivated(mixedReports());
    QStringList tapped;
    QObject::connect(page.get(), &QuilBlackBox::reportTapped, [&](const QString& id) { tapped << id; });
    auto* target = card(idOf(3));
    ASSERT_NE(target, nullptr);
    // Measured from the card's own corner; the press and the release fall on the same spot, which
    // makes it a tap and not a drag.
    const QPointF inside(20, 20);
    QMouseEvent press(QEvent::MouseButtonPress, inside, target->mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, inside, target->mapToGlobal(inside), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
    // A second card is opened by the keyboard, so the two ids also show that each card reports its
    // own.
    sendKey(card(idOf(4)), Qt::Key_Return, QStringLiteral("\r"));
    EXPECT_EQ(tapped, (QStringList{idOf(3), idOf(4)}));
}

TEST_F(BlackBoxPageTest, ResumingReloadsOnlyWhileTheConsoleIsTheCurrentPage) {
    backend->reports = mixedReports();
    backend->pageSize = 50;
    // The grant is stored before the page exists, since the controller reads it when the page
    // opens.
    store->stored = test::runTask(backend->activate(kBuild, backend->code));
    RootNavigator navigator;
    page.reset();
    auto* console = new QuilBlackBox(controller, lifecycle);
    navigator.push(console, {QStringLiteral("/settings/black-box")});
    FakeClock::drain();
    ASSERT_EQ(backend->count(BackendOp::page), 1u);

    // Leaving and coming back must cause one new read of the list: from 1 to 2.
    lifecycle->set(AppLifecycleState::hidden);
    lifecycle->set(AppLifecycleState::resumed);
    FakeClock::drain();
    EXPECT_EQ(backend->count(BackendOp::page), 2u);

    // Another page now covers the console, so the same round trip leaves the count at 2.
    navigator.push(new QWidget, {QStringLiteral("/settings/black-box/report")});
    lifecycle->set(AppLifecycleState::hidden);
    lifecycle->set(AppLifecycleState::resumed);
    FakeClock::drain();
    EXPECT_EQ(backend->count(BackendOp::page), 2u);
}

TEST_F(BlackBoxPageTest, ANewControllerEmptiesBothInputsAndLoads) {
    openActivated(mixedReports());
    search(QStringLiteral("ошибки"));
    auto next = makeController();
    page->setController(next);
    // Checked before the drain: the field is emptied by setController() itself and not by the load
    // that follows.
    EXPECT_EQ(find<QLineEdit>(QuilBlackBox::kSearchKey)->text(), QString());
    FakeClock::drain();
    EXPECT_TRUE(next->activated());  // the stored grant, read by the new controller
    // All five again, since no text from the earlier search filters them any more.
    EXPECT_EQ(visibleIds().size(), 5u);
    EXPECT_EQ(page->controller(), next);
}

TEST_F(BlackBoxPageTest, PullingTheListDownAtItsTopRefreshesIt) {
    openActivated({fakeReport(idOf(1))});
    page->resize(820, 1400);  // the whole list fits: the wheel cannot scroll it
    page->show();
    const auto pages = backend->count(BackendOp::page);
    QWidget* viewport = page->findChild<QScrollArea*>()->viewport();
    // One notch of the wheel is 120; a positive turn scrolls towards the top of the list.
    const auto wheel = [&](int delta) {
        QWheelEvent event(QPointF(10, 10), viewport->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &event);
        FakeClock::drain();
    };
    wheel(120);
    wheel(120);
    // Two notches at the top aren't enough to refresh.
    EXPECT_EQ(backend->count(BackendOp::page), pages);
    wheel(-120);  // a turn the other way starts the pull anew
    wheel(120);
    // Four notches up in all by now; without the reset three would have been reached and the list
    // read again.
    wheel(120);
    EXPECT_EQ(backend->count(BackendOp::page), pages);
    wheel(120);
    EXPECT_EQ(backend->count(BackendOp::page), pages + 1);

    // Drags on the viewport itself. A release reports no button as held any more, as Qt does.
    const auto mouse = [&](QEvent::Type type, double y) {
        const QPointF at(30, y);
        QMouseEvent event(type, at, viewport->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
        FakeClock::drain();
    };
    mouse(QEvent::MouseButtonPress, 100);
    // 50 pixels down, short of the distance that refreshes.
    mouse(QEvent::MouseMove, 150);
    EXPECT_EQ(backend->count(BackendOp::page), pages + 1);
    mouse(QEvent::MouseMove, 100 + QuilBlackBox::kPullDrag);
    // The same drag going on must not refresh a second time, nor must its release: one gesture,
    // one read.
    mouse(QEvent::MouseMove, 300);
    mouse(QEvent::MouseButtonRelease, 300);
    EXPECT_EQ(backend->count(BackendOp::page), pages + 2);
}

TEST_F(BlackBoxPageTest, ADragOverACardPullsWithoutTappingEvenWhenTheListIsReplacedUnderIt) {
    openActivated({fakeReport(idOf(1))});
    page->resize(820, 1400);
    page->show();
    backend->reports = {fakeReport(idOf(2))};  // the refresh answers at once, with another list
    QStringList tapped;
    QObject::connect(page.get(), &QuilBlackBox::reportTapped, [&](const QString& id) { tapped << id; });
    // Becomes null when the refresh deletes the card in the middle of the gesture; the rest of the
    // events are then skipped.
    QPointer<QWidget> pressed = card(idOf(1));
    const auto mouse = [&](QEvent::Type type, double y) {
        if (!pressed) {
            return;
        }
        const QPointF at(30, y);
        QMouseEvent event(type, at, pressed->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(pressed, &event);
    };
    mouse(QEvent::MouseButtonPress, 20);
    mouse(QEvent::MouseMove, 20 + QuilBlackBox::kPullDrag);
    // If the card is still there, this release ends a drag and must not count as a tap.
    mouse(QEvent::MouseButtonRelease, 20 + QuilBlackBox::kPullDrag);
    FakeClock::drain();
    EXPECT_EQ(visibleIds(), std::vector<QString>{idOf(2)});
    EXPECT_NE(card(idOf(2)), nullptr);
    EXPECT_EQ(card(idOf(1)), nullptr);
    EXPECT_TRUE(tapped.isEmpty());
}

TEST_F(BlackBoxPageTest, TheListShowsItsStates) {
    // With notifications refused the page offers the button for them.
    push->allowed = false;
    openActivated({});
    // Set after openActivated(), which puts 50 there. Five reports then come as 2, 2 and 1.
    backend->pageSize = 2;
    EXPECT_EQ(textOf(QuilBlackBox::kEmptyKey), "Пока нет записей.");
    EXPECT_FALSE(shows(QuilBlackBox::kMoreKey));
    EXPECT_TRUE(shows(QuilBlackBox::kNotificationsButtonKey));

    backend->reports = mixedReports();
    find<QToolButton>(QuilBlackBox::kRefreshKey)->click();
    FakeClock::drain();
    EXPECT_EQ(textOf(QuilBlackBox::kCountKey), "Загружено: 2 · есть ещё");
    ASSERT_TRUE(shows(QuilBlackBox::kMoreKey));
    find<QPushButton>(QuilBlackBox::kMoreKey)->click();
    FakeClock::drain();
    EXPECT_EQ(textOf(QuilBlackBox::kCountKey), "Загружено: 4 · есть ещё");

    // The third page fails, so the count stays at the four already loaded.
    backend->steps.failNext(BackendOp::page, ErrorPtr::make(BlackBoxException(QStringLiteral("Сбой списка."))));
    find<QPushButton>(QuilBlackBox::kMoreKey)->click();
    FakeClock::drain();
    EXPECT_EQ(textOf(QuilBlackBox::kListErrorKey), "Сбой списка.");
    EXPECT_TRUE(shows(QuilBlackBox::kListRetryKey));
    EXPECT_EQ(visibleIds().size(), 4u);  // what was loaded stays under the error
    // The retry starts again from the first page: the count goes from 4 back to 2.
    find<QPushButton>(QuilBlackBox::kListRetryKey)->click();
    FakeClock::drain();
    EXPECT_FALSE(shows(QuilBlackBox::kListErrorKey));
    EXPECT_EQ(textOf(QuilBlackBox::kCountKey), "Загружено: 2 · есть ещё");

    push->allowed = true;
    find<QPushButton>(QuilBlackBox::kNotificationsButtonKey)->click();
    FakeClock::drain();
    EXPECT_TRUE(controller->notificationsEnabled());
    EXPECT_FALSE(shows(QuilBlackBox::kNotificationsButtonKey));
}

TEST_F(BlackBoxPageTest, InANarrowWindowChipsWrapAndLongWordsBreakRatherThanBeingCut) {
    std::vector<BlackBoxReport> reports = mixedReports();
    reports[0].title = QStringLiteral("Оченьдлинноесловобезпробеловкотороенепоместитсявширинуоднойстроки");
    openActivated(reports);
    // Narrow enough that the four chips don't fit in one row at their full width.
    grab(QSize(440, 900));
    int rows = 0;
    // No chip has a negative top, so the first one opens a row; each change of y then counts as
    // another.
    int lastTop = -1;
    for (const char* kind : {"all", "feedback", "error", "server"}) {
        const auto* chip = find<QPushButton>((std::string("black-box-chip-") + kind).c_str());
        EXPECT_GE(chip->width(), chip->sizeHint().width()) << kind;
        if (chip->y() != lastTop) {
            ++rows;
            lastTop = chip->y();
        }
    }
    EXPECT_EQ(rows, 2);
    const auto* title = card(idOf(1))->findChild<QWidget*>(QStringLiteral("report-title"));
    // The title is one word without spaces; exactly two lines high means it was broken inside the
    // word.
    EXPECT_EQ(title->height(), 2 * QFontMetrics(title->font()).lineSpacing());
}

// --- how it looks -----------------------------------------------------------------------------------

TEST_F(BlackBoxPageTest, LooksRightInItsViews) {
    // In this POSIX form the sign is reversed: three hours ahead of UTC. Fixing the zone keeps the
    // printed times from depending on the machine's own.
    const test::ZoneScope zone("MSK-3");
    open();
    const QImage access = grab(QSize(820, 640));
    EXPECT_TRUE(test::matchesGolden(access, QStringLiteral("black_box_access")));

    std::vector<BlackBoxReport> reports = mixedReports();
    reports[0].title = QStringLiteral("Не подключается Smart Adaptive после обновления системы до последней версии, "
                                      "хотя вчера всё работало и скорость была хорошей");
    reports[0].description = QStringLiteral("После перезагрузки кнопка подключения крутится и ничего не происходит.");
    reports[0].reporterId = QStringLiteral("0123456789abcdef0123456789abcdef");
    reports[0].reporterName = QStringLiteral("Анна Петрова");
    reports[0].reporterNote = QStringLiteral("Постоянный клиент");
    reports[3].platform = QStringLiteral("server");
    reports[3].appVersion.clear();
    // The first controller has already found an empty store. A new one is needed to read the
    // grant, and the page over the old one goes first.
    page.reset();
    controller = makeController();
    openActivated(reports);
    const QImage list = grab(QSize(820, 1400));
    EXPECT_TRUE(test::matchesGolden(list, QStringLiteral("black_box_reports")));

    // The list read stays held while the picture is taken, so the page is caught loading;
    // TearDown() releases it.
    backend->steps.holdNext(BackendOp::page);
    find<QToolButton>(QuilBlackBox::kRefreshKey)->click();
    FakeClock::drain();
    const QImage busy = grab(QSize(820, 400));
    // The running bar moves with real time; it is the only part that may differ.
    EXPECT_TRUE(test::matchesGolden(busy, QStringLiteral("black_box_busy"), {.channel = 12, .pixels = 0.012}));
}

}  // namespace
}  // namespace quil
