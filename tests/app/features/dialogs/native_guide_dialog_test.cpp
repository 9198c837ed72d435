/*
 * Checks which navigator showNativeGuide puts its dialog on, what the dialog displays and when the
 * caller's callback runs. The fixture nests a second navigator in the root navigator's home page
 * and gives both a text field, so the first test chooses the expected navigator by moving keyboard
 * focus before the call. The dialog is then read back from that navigator's dialogs() list and
 * closed through its own button. The fixture attaches rootNavKey to its root in SetUp and detaches
 * it in TearDown, and the last test detaches it early to reach the case without a navigator.
 */
#include "app/features/dialogs/native_guide_dialog.h"

#include "app/features/root/root_nav_key.h"
#include "app/features/root/root_navigator.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

namespace quil {
namespace {

const NativeGuide kGuide{.title = QStringLiteral("Установка обновления"),
                         .lead = QStringLiteral("Выполните в терминале команду администратора:"),
                         .command = QStringLiteral("sudo tar -xzf '/tmp/a b.tar.gz' -C '/opt/quilvpn'"),
                         .closing = QStringLiteral("Затем перезапустите Quilmar.")};

// The app's window: the root navigator, whose home holds a field and a gate's own navigator (as
// the required-update gate lays one over the app) with a field of its own.
class NativeGuideDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Adding a widget to a layout installed on a page makes the page its parent. The fields
        // and the nested navigator, created without a parent, are therefore owned by these pages,
        // and the fixture never deletes them itself.
        auto* home = new QWidget;
        auto* column = new QVBoxLayout(home);
        column->addWidget(rootField);
        column->addWidget(nested);
        auto* nestedHome = new QWidget;
        auto* nestedColumn = new QVBoxLayout(nestedHome);
        nestedColumn->addWidget(field);
        nested->setHome(nestedHome);
        root.setHome(home);
        root.resize(800, 600);
        root.show();
        // QApplication::focusWidget() reports a widget of the active window, so the focus checks
        // depend on this window being active.
        QApplication::setActiveWindow(&root);
        rootNavKey.attach(&root);
    }
    // TearDown runs before the fixture's members are destroyed, so the key lets go of root while
    // it still exists.
    void TearDown() override { rootNavKey.attach(nullptr); }

    RootNavigator root;
    RootNavigator* nested = new RootNavigator;
    QLineEdit* rootField = new QLineEdit;
    QLineEdit* field = new QLineEdit;
};

TEST_F(NativeGuideDialogTest, ShowsTheGuideOverThePageInFrontAsOneOfTheAppsDialogs) {
    const struct {
        const char* name;
        bool focusInNested;
    } cases[] = {{"focus on the app's page: the root navigator", false}, {"focus under a gate: its navigator", true}};
    // Both passes share one fixture. The second expects root.dialogs() to be empty, which holds
    // because the first pass closed the dialog it had opened there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QLineEdit* focused = c.focusInNested ? field : rootField;
        focused->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), focused);
        int closed = 0;
        // The callback refers to a counter local to this pass, so the dialog has to be closed
        // before the pass ends.
        ASSERT_TRUE(showNativeGuide(kGuide, [&closed] { ++closed; }));
        RootNavigator& shownOn = c.focusInNested ? *nested : root;
        RootNavigator& other = c.focusInNested ? root : *nested;
        ASSERT_EQ(shownOn.dialogs().size(), 1u);
        EXPECT_TRUE(other.dialogs().empty());
        auto* dialog = qobject_cast<NativeGuideDialog*>(shownOn.dialogs().front());
        ASSERT_NE(dialog, nullptr);
        EXPECT_FALSE(dialog->isWindow()) << "inside the app's window, not a desktop box of its own";
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("title"))->text(), kGuide.title);
        EXPECT_EQ(dialog->commandBox()->toPlainText(), kGuide.command) << "the command whole, as given";
        EXPECT_TRUE(dialog->commandBox()->textInteractionFlags() & Qt::TextSelectableByMouse);
        QStringList texts;
        // The labels are joined so that the name is counted over the whole dialog. The closing
        // sentence of kGuide already holds it once, so a count of 1 means that the dialog adds no
        // mention of its own. The command sits in a text box, not a label, and is not counted.
        for (const QLabel* label : dialog->findChildren<QLabel*>()) {
            texts << label->text();
        }
        EXPECT_EQ(texts.join(QLatin1Char('\n')).count(QStringLiteral("Quilmar")), 1) << "the product named once";

        EXPECT_EQ(closed, 0);
        dialog->closeButton()->click();
        EXPECT_EQ(closed, 1);
        EXPECT_TRUE(shownOn.dialogs().empty());
    }
}

// The install command as the updater words it: a path with a space and a digest of 64 characters
// with nowhere to wrap. Under the app's fonts, sized in pixels.
TEST_F(NativeGuideDialogTest, TheTitleStandsAboveTheTextAndTheWholeCommandShows) {
    const QFont ambient = QApplication::font();
    QFont pixels = ambient;
    // A font sized in pixels reports a pointSize() of -1, so a title size derived from points
    // alone would come out wrong here.
    pixels.setPixelSize(14);
    QApplication::setFont(pixels);
    // The app's theme pads its text boxes and sizes their text.
    const QString sheet = qApp->styleSheet();
    // Padding and border take 2 × (23 + 1) = 48 pixels from both the width and the height of the
    // box, so a height computed from the text alone would hide the last lines.
    qApp->setStyleSheet(
        QStringLiteral("QTextEdit { padding: 23px; border: 1px solid gray; border-radius: 16px; font-size: 20px; }"));
    // The style sheet and font belong to the whole application. The guard puts them back even when
    // an ASSERT leaves the test early.
    const auto restore = qScopeGuard([&] {
        qApp->setStyleSheet(sheet);
        QApplication::setFont(ambient);
    });
    NativeGuide guide = kGuide;
    guide.command = QStringLiteral("'/opt/quilvpn/libexec/quilvpn-install-update' "
                                   "'/home/user/.local/share/Quil VPN/native/updates/quilvpn-1.0.1-linux-x86_64.tar.gz' "
                                   "214 91a9cd57d2a58260c17daba14e8ccdd46478af8e52b071762bec7ee5828c5a1d");
    rootField->setFocus();
    ASSERT_TRUE(showNativeGuide(guide, [] {}));
    ASSERT_EQ(root.dialogs().size(), 1u);
    auto* dialog = qobject_cast<NativeGuideDialog*>(root.dialogs().front());
    ASSERT_NE(dialog, nullptr);
    // Pending layout and resize events have to run before the sizes below are measured.
    QApplication::processEvents();

    const auto* title = dialog->findChild<QLabel*>(QStringLiteral("title"));
    ASSERT_NE(title, nullptr);
    EXPECT_GT(QFontInfo(title->font()).pixelSize(), 14) << "larger than the text under it";

    QTextEdit* box = dialog->commandBox();
    EXPECT_EQ(box->toPlainText(), guide.command) << "copied without the breaks it is shown with";
    EXPECT_LE(box->document()->idealWidth(), box->viewport()->width()) << "no line runs past the box";
    EXPECT_LE(box->document()->size().height(), box->viewport()->height()) << "no line is hidden below it";
    const auto* area = dialog->findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->verticalScrollBar()->maximum(), 0) << "the dialog grew with the box: nothing to scroll";
    dialog->closeButton()->click();
}

TEST_F(NativeGuideDialogTest, WithoutANavigatorTheGuideCountsAsClosedAtOnce) {
    rootNavKey.attach(nullptr);
    // Focus can lead to a navigator as well as the key can, so both are taken away. The focus
    // widget may already be null, hence the check.
    if (QWidget* focused = QApplication::focusWidget()) {
        focused->clearFocus();
    }
    int closed = 0;
    EXPECT_FALSE(showNativeGuide(kGuide, [&closed] { ++closed; }));
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(root.dialogs().empty());
}

}  // namespace
}  // namespace quil
