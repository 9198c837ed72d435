/*
 * Runs RootNavigator inside a real 640 by 480 window and checks its stack of named pages from the
 * outside. A push gives a future that ends when the page goes, whether by a pop, a back request or
 * the deletion of its widget. The tests send Escape and the mouse's back button to a field, then
 * read the route names and the top page to see which navigator took the request. Dialogs, the
 * transient message and steps put off until a paint are checked too. Message times come from a
 * fake clock, but paints need the real event loop, so those tests wait for them.
 */
#include "app/features/root/root_navigator.h"

#include "app/features/dialogs/dialog_view.h"
#include "tests/support/async_test_util.h"
#include "tests/support/back_requests.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace quil {
namespace {

using namespace std::chrono_literals;

// A page with a field that can hold the focus.
struct Page {
    // Nothing here deletes the widget. A pushed page becomes a child of the navigator, and the
    // field belongs to its page and goes with it.
    QWidget* widget = new QWidget();
    QLineEdit* field = new QLineEdit(widget);
};

using test::backButton;
using test::escape;

class RootNavigatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_window.resize(640, 480);
        auto* layout = new QVBoxLayout(&m_window);
        layout->addWidget(m_navigator);
        m_navigator->setHome(m_home.widget);
        m_window.show();
        // setFocus takes effect at once only in the active window; elsewhere Qt just remembers the
        // wish, and the tests that depend on the focus would send their keys past it.
        QApplication::setActiveWindow(&m_window);
    }

    // Declared before the window so that it is destroyed after it. The layout made in SetUp gives
    // the navigator to the window, whose destructor deletes it, and the navigator was handed a
    // pointer to this clock.
    test::FakeClock m_clock;
    QWidget m_window;
    RootNavigator* m_navigator = new RootNavigator(nullptr, &m_clock);
    Page m_home;
};

TEST_F(RootNavigatorTest, APushGivesWhatThePageWasPoppedWith) {
    Page settings;
    auto closed = m_navigator->push(settings.widget, {QStringLiteral("/settings")});
    EXPECT_EQ(m_navigator->routeNames(), (QStringList{"/", "/settings"}));
    EXPECT_EQ(m_navigator->topPage(), settings.widget);
    EXPECT_FALSE(closed.isReady());

    settings.field->setFocus();
    escape(settings.field);
    // A dismissed page ends its future with an invalid QVariant, which a caller can tell from a
    // given result such as the 42 below.
    EXPECT_FALSE(test::waitReady(closed).isValid());
    EXPECT_EQ(m_navigator->routeNames(), QStringList{"/"});

    Page guide;
    auto answered = m_navigator->push(guide.widget, {QStringLiteral("/guide")});
    EXPECT_TRUE(m_navigator->pop(42));
    EXPECT_EQ(test::waitReady(answered), QVariant(42));
    EXPECT_FALSE(m_navigator->pop()) << "the home stays";

    // A page that goes by other hands ends its route without a result.
    Page report;
    auto gone = m_navigator->push(report.widget, {QStringLiteral("/report")});
    delete report.widget;
    EXPECT_FALSE(test::waitReady(gone).isValid());
    EXPECT_EQ(m_navigator->topPage(), m_home.widget);
}

TEST_F(RootNavigatorTest, OnlyWhatNothingCoversIsCurrent) {
    QLabel outside;
    EXPECT_TRUE(RootNavigator::isCurrent(&outside)) << "a widget in no page";
    EXPECT_TRUE(RootNavigator::isCurrent(m_home.field));

    Page settings;
    m_navigator->push(settings.widget, {QStringLiteral("/settings")});
    EXPECT_FALSE(RootNavigator::isCurrent(m_home.field));
    EXPECT_TRUE(RootNavigator::isCurrent(settings.field));

    auto* dialog = new DialogView();
    auto* inDialog = new QLabel(dialog);
    auto answer = m_navigator->showDialog(dialog);
    EXPECT_FALSE(RootNavigator::isCurrent(settings.field)) << "under a dialog";
    EXPECT_TRUE(RootNavigator::isCurrent(inDialog));

    escape(dialog);
    EXPECT_FALSE(test::waitReady(answer).isValid());
    EXPECT_TRUE(m_navigator->dialogs().empty());
    EXPECT_TRUE(RootNavigator::isCurrent(settings.field));
    // Home and settings make two. Had the same Escape gone on to the page beneath the dialog, one
    // would be left.
    EXPECT_EQ(m_navigator->pageCount(), 2) << "the back request closed only the dialog";
}

TEST_F(RootNavigatorTest, BackAtTheHomeTellsItAndAStayingPageIsKept) {
    int atHome = 0;
    QObject::connect(m_navigator, &RootNavigator::backAtHome, m_navigator, [&]() { ++atHome; });
    escape(m_home.field);
    backButton(m_home.field);
    // One signal for Escape and one for the mouse button.
    EXPECT_EQ(atHome, 2);

    Page required;
    m_navigator->push(required.widget, {QStringLiteral("/update"), BackBehaviour::stay});
    required.field->setFocus();
    escape(required.field);
    backButton(required.field);
    EXPECT_EQ(m_navigator->topPage(), required.widget);
    // Still two: a staying page uses up the request and does not pass it on as a back at the home.
    EXPECT_EQ(atHome, 2);
}

TEST_F(RootNavigatorTest, ANestedNavigatorTakesTheBackRequestsOfItsFocus) {
    Page guide;
    m_navigator->push(guide.widget, {QStringLiteral("/guide")});
    // From here there are two stacks: the outer one holds "/" and "/guide", and the nested one
    // inside the guide gets "required" and then "notes".
    auto* nested = new RootNavigator(guide.widget, &m_clock);
    guide.widget->setLayout(new QVBoxLayout());
    guide.widget->layout()->addWidget(nested);
    Page required;
    nested->setHome(required.widget, {QStringLiteral("required"), BackBehaviour::stay});
    Page notes;
    nested->push(notes.widget, {QStringLiteral("notes")});

    notes.field->setFocus();
    // The rest depends on the focus being inside the nested navigator, so without it the test
    // stops here.
    ASSERT_EQ(QApplication::focusWidget(), notes.field);
    escape(notes.field);
    EXPECT_EQ(nested->routeNames(), QStringList{"required"});
    // The nested home stays, and nothing beneath it is popped in its place.
    required.field->setFocus();
    escape(required.field);
    backButton(required.field);
    EXPECT_EQ(nested->routeNames(), QStringList{"required"});
    EXPECT_EQ(m_navigator->routeNames(), (QStringList{"/", "/guide"}));

    // The mouse's back button follows the focus, not the pointer.
    guide.field->setFocus();
    // The press lands on a field of the nested navigator while the focus is in the guide, which
    // belongs to the outer one. The outer navigator therefore pops "/guide"; going by the pointer,
    // the staying nested home would have kept both stacks as they were.
    backButton(required.field);
    EXPECT_EQ(m_navigator->routeNames(), QStringList{"/"});
}

TEST_F(RootNavigatorTest, AMessageShowsForFourSecondsAndANewerOneReplacesIt) {
    m_navigator->showMessage(QStringLiteral("Серверы добавлены."));
    EXPECT_EQ(m_navigator->message(), QStringLiteral("Серверы добавлены."));
    m_clock.advance(3s);
    m_navigator->showMessage(QStringLiteral("Диагностика скопирована"));
    EXPECT_EQ(m_navigator->message(), QStringLiteral("Диагностика скопирована"));
    // The first message would have ended at 4 s. The second came at 3 s and so runs to 7 s: this
    // step reaches 6.999 s, and the next millisecond ends it.
    m_clock.advance(3999ms);
    EXPECT_EQ(m_navigator->message(), QStringLiteral("Диагностика скопирована")) << "the newer one has its own time";
    m_clock.advance(1ms);
    EXPECT_TRUE(m_navigator->message().isEmpty());

    // Over the current page, and beneath a dialog.
    m_navigator->showMessage(QStringLiteral("Полный отчёт JSON скопирован."));
    // The page is pushed after the message was shown, so the message has to be kept above a
    // sibling that came later.
    Page page;
    m_navigator->push(page.widget, {QStringLiteral("/site-diagnostic")});
    auto* dialog = new DialogView();
    m_navigator->showDialog(dialog);
    // Qt keeps sibling widgets in stacking order in this list, the topmost last, so a greater
    // index means nearer the viewer.
    const auto children = m_navigator->children();
    const auto index = [&](const QObject* child) { return children.indexOf(const_cast<QObject*>(child)); };
    auto* shown = m_navigator->findChild<QWidget*>(QStringLiteral("transientMessage"));
    ASSERT_NE(shown, nullptr);
    EXPECT_GT(index(shown), index(page.widget));
    // The dialog sits inside a widget of its own, and that parent is the navigator's direct child,
    // so its index is the one to compare.
    EXPECT_LT(index(shown), index(dialog->parentWidget()));
    EXPECT_EQ(m_navigator->message(), QStringLiteral("Полный отчёт JSON скопирован."));
    dialog->finish();
}

TEST_F(RootNavigatorTest, AStepRunsAfterTheWindowsNextPaint) {
    int ran = 0;
    RootNavigator::afterNextPaint(m_home.field, [&]() { ++ran; });
    EXPECT_EQ(ran, 0) << "never within the call";
    test::waitUntil([&]() { return ran == 1; });

    m_window.hide();
    RootNavigator::afterNextPaint(m_home.field, [&]() { ++ran; });
    // Several turns of the event loop give a step that does not wait for a paint the chance to run
    // and be noticed.
    for (int turn = 0; turn < 5; ++turn) {
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(ran, 1) << "a hidden window does not paint";
    m_window.show();
    // The step asked for while the window was hidden was kept, not dropped, and runs with the
    // first paint after the show.
    test::waitUntil([&]() { return ran == 2; });

    auto* context = new QLabel(m_home.widget);
    int orphaned = 0;
    RootNavigator::afterNextPaint(context, [&]() { ++orphaned; });
    delete context;
    // This second step serves as a marker: once it has run, a paint has come and gone, so the
    // orphaned step would have had its turn as well.
    RootNavigator::afterNextPaint(m_home.field, [&]() { ++ran; });
    test::waitUntil([&]() { return ran == 3; });
    EXPECT_EQ(orphaned, 0) << "its context went first";
}

// The app's window is wholly covered by its opaque children, so the window itself is never
// sent a paint event of its own.
TEST(RootNavigatorPaintTest, AStepRunsAfterTheNextPaintOfAWindowItsChildrenCover) {
    QWidget window;
    window.resize(320, 240);
    auto* layout = new QVBoxLayout(&window);
    // Without margins the label fills the window, leaving no strip that the window would have to
    // paint itself.
    layout->setContentsMargins(0, 0, 0, 0);
    auto* cover = new QLabel(QStringLiteral("cover"));
    cover->setAutoFillBackground(true);
    // The label promises to paint all its pixels, so Qt need not paint the window behind it.
    cover->setAttribute(Qt::WA_OpaquePaintEvent);
    layout->addWidget(cover);
    window.show();
    test::waitUntil([&]() { return window.isVisible(); });
    // Lets the paints of the first show pass before counting starts.
    for (int turn = 0; turn < 5; ++turn) {
        QCoreApplication::processEvents();
    }

    int windowPaints = 0;
    struct PaintCounter final : QObject {
        int* count;
        explicit PaintCounter(int* count) : count(count) {}
        bool eventFilter(QObject*, QEvent* event) override {
            *count += event->type() == QEvent::Paint ? 1 : 0;
            // False lets the event go on to the window, so counting changes nothing.
            return false;
        }
    } counter(&windowPaints);
    window.installEventFilter(&counter);

    int ran = 0;
    RootNavigator::afterNextPaint(cover, [&]() { ++ran; });
    EXPECT_EQ(ran, 0) << "never within the call";
    test::waitUntil([&]() { return ran == 1; });
    // This guards the premise: if the window were painted too, a step tied to the window's own
    // paint event would also pass.
    EXPECT_EQ(windowPaints, 0) << "the window itself was painted, so this shows nothing";
    window.removeEventFilter(&counter);
}

}  // namespace
}  // namespace quil
