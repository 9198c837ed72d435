/*
 * Checks the desktop panel that lists servers, opens the settings and offers a transport either
 * through a button with a menu or through a drop-down. A test seeds the harness's controller,
 * builds a panel over it with show(), presses widgets found by their object names and reads the
 * outcome from the controller and from the widgets. The controller outlives the panels of a test,
 * so a panel built later starts from what was seeded or picked before it. Changes reach the
 * widgets through the event loop, hence the drain between an action and its checks. The last tests
 * render rows and panels into images and compare pixels.
 */
#include "app/quil/ui/home/desktop_controls.h"

#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/domain/transport_quality_controller.h"
#include "app/quil/ui/home/desktop_server_row.h"
#include "app/quil/ui/home/instruments/transport_signal.h"
#include "app/quil/ui/home/layout/quick_action_tile.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_fonts.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_transport_quality_source.h"
#include "tests/support/fixtures.h"
#include "tests/support/golden_image.h"
#include "tests/support/quil_controller_harness.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QCursor>
#include <QEnterEvent>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>

namespace quil {
namespace {

using test::QuilControllerTestAccess;

// The flag is two code points, the regional indicators D and E. Both lie outside the basic plane,
// so the string is four UTF-16 units long and code that strips a flag has to step over all four.
const QString kGermany = QString::fromUcs4(U"\U0001F1E9\U0001F1EA");

// The home's macOS transport button: a push button whose text is the label, disabled without a
// press action.
QWidget* buildButton(std::function<void()> onPressed, QString label) {
    auto* button = new QPushButton(label);
    // An empty std::function converts to false, so the absence of a press action is what disables
    // the button. The conversion is explicit, which is why the cast is written out.
    button->setEnabled(static_cast<bool>(onPressed));
    if (onPressed) {
        // The button is the context object as well as the sender, so the connection and its copy
        // of the action go away with the button. The lambda takes no argument and thereby drops
        // the checked flag that clicked carries.
        QObject::connect(button, &QPushButton::clicked, button, [onPressed] { onPressed(); });
    }
    return button;
}

// Whether a menu entry paints the current entry's tint behind its label.
bool tinted(QWidget* entry) {
    // The image starts fully transparent and the entry is rendered without its window background,
    // so alpha above zero at the sampled point can come only from something the entry or its
    // children painted. The sample is taken 8 pixels in from the left at half height, so the entry
    // needs to be laid out and at least 9 pixels wide.
    QImage image(entry->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    entry->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return qAlpha(image.pixel(8, entry->height() / 2)) > 0;
}

// Reads the layout from top to bottom, so the result also tells the order. Plain labels come out
// in brackets, which keeps a heading from being mistaken for a server of the same name: a heading
// reads "[Oslo]", a row reads "Oslo".
QStringList textsOf(QWidget* content) {
    QStringList texts;
    for (int i = 0; i < content->layout()->count(); ++i) {
        // A spacer item has no widget; both casts then give null and the item adds nothing to the
        // list.
        QWidget* widget = content->layout()->itemAt(i)->widget();
        if (auto* row = qobject_cast<DesktopServerRow*>(widget)) {
            texts << row->label().text;
        } else if (auto* label = qobject_cast<QLabel*>(widget)) {
            texts << QStringLiteral("[") + label->text() + QStringLiteral("]");
        }
    }
    return texts;
}

// Holds one controller harness and one window, and builds panels in that window on request. The
// counters are raised by the callbacks given to the panel, so they tell what the panel called, not
// what was clicked.
class DesktopControlsTest : public ::testing::Test {
protected:
    // The fonts are loaded before a widget is built, because size hints, elision and the golden
    // pictures depend on them.
    void SetUp() override { QuilFonts::ensureLoaded(); }

    // The inputs a panel gets: macOS has a button builder and three quick actions, dropDown has
    // neither, and builderOnly has the builder without the actions. The last one tells apart the
    // two conditions that the menu button depends on.
    enum class Branch { macOS, dropDown, builderOnly };

    // Builds a new panel and makes it the one that the helpers below search. An earlier panel is
    // not removed: a test that wants a single one deletes it first, and the settings row test
    // keeps two on purpose. The controller has to be seeded by then if the first look is to show
    // its modes.
    DesktopControls& show(Branch branch, std::shared_ptr<TransportQualityController> quality = nullptr) {
        DesktopControlsInputs inputs{.controller = harness.controller,
                                     .onSettings = [this] { ++settingsOpened; },
                                     .quality = std::move(quality)};
        if (branch != Branch::dropDown) {
            // The builder captures the fixture, which outlives the panel, and counts its calls so
            // that a test can tell a button that was not built from one that was built and hidden.
            inputs.transportButtonBuilder = [this](std::function<void()> onPressed, QString label) {
                ++buttonsBuilt;
                return buildButton(std::move(onPressed), std::move(label));
            };
        }
        if (branch == Branch::macOS) {
            for (const char* tip : {"Связь", "Руководство", "Проблема"}) {
                auto* action = new QPushButton;
                action->setToolTip(QString::fromUtf8(tip));
                inputs.quickActions.push_back(action);
            }
        }
        // The window becomes the parent and so the owner. A test may still delete the panel
        // itself, since a deleted child takes itself off its parent's list.
        panel = new DesktopControls(std::move(inputs), &window);
        window.resize(360, 640);
        panel->setGeometry(0, 0, 360, 640);
        panel->show();
        // The attribute has to be set before the window is shown. The widgets then count as
        // visible and get their layout and events, while no window appears on the screen.
        window.setAttribute(Qt::WA_DontShowOnScreen);
        window.show();
        test::FakeClock::drain();
        return *panel;
    }

    template <typename T = QWidget>
    T* find(const QString& key) const {
        // Gives null both when no widget has the name and when the one that has it is not a T. The
        // tests use that null to show that a control is absent.
        return panel->findChild<T*>(key);
    }
    QPushButton* transportButton() const { return find<QPushButton>(QString::fromLatin1(DesktopControls::kTransportPickerKey)); }
    DesktopServerRow* row(const QString& id) const { return find<DesktopServerRow>(DesktopControls::modeKey(id)); }
    // The rows live in the widget inside the scroll area, not in the area itself. The area is
    // dereferenced unchecked, so it has to exist in whatever state the panel is in.
    QWidget* listContent() const { return find<QScrollArea>(QString::fromLatin1(DesktopControls::kServerListKey))->widget(); }
    QString modeIdNamed(const QString& label) const {
        for (auto* row : panel->findChildren<DesktopServerRow*>()) {
            if (row->label().text == label) {
                return row->modeId();
            }
        }
        return {};
    }

    // The fixture's subscription with the Smart mode's hysteria2 alternative taken out.
    SubscriptionSnapshot withoutHysteria() const {
        QString text = test::fixtureText(QStringLiteral("subscriptions/service_full.txt"));
        // Both markers begin with the comma before their object. Cutting from the first comma up
        // to the second takes out one whole element and leaves the list well formed. This relies
        // on vless-xhttp coming after hysteria2 in the fixture; whatever stood between them would
        // go too.
        const qsizetype start = text.indexOf(QStringLiteral(",{\"id\":\"hysteria2\""));
        const qsizetype end = text.indexOf(QStringLiteral(",{\"id\":\"vless-xhttp\""));
        text.remove(start, end - start);
        return parseSubscription(harness.snapshot.url, text);
    }

    // The harness is declared before the window, so it is destroyed after it. Panels that are
    // still children of the window can therefore use the controller until they are gone.
    test::QuilControllerHarness harness;
    QWidget window;
    DesktopControls* panel = nullptr;
    int settingsOpened = 0;
    int buttonsBuilt = 0;
};

// Follows the menu through its whole life: opened by a press, closed by a second press, opened
// again and closed by a pick that changes the controller and the button's text.
TEST_F(DesktopControlsTest, TheDesktopBranchOffersTheTransportMenuAfterTheQuickActions) {
    harness.seed();
    show(Branch::macOS);
    ASSERT_NE(find(QString::fromLatin1(DesktopControls::kSettingsKey)), nullptr);
    auto* quick = find(QString::fromLatin1(DesktopControls::kQuickActionsKey));
    ASSERT_NE(quick, nullptr);
    EXPECT_TRUE(quick->isVisible());
    ASSERT_NE(transportButton(), nullptr);
    EXPECT_TRUE(quick->isAncestorOf(transportButton()));
    EXPECT_EQ(transportButton()->text(), QStringLiteral("Транспорт · VLESS WS / TLS"));
    EXPECT_TRUE(transportButton()->isEnabled());
    // The drop-down exists in this branch too and is merely hidden. isVisibleTo asks whether it
    // would show if the panel did, so the answer does not depend on the window.
    EXPECT_EQ(panel->transportDropDown()->isVisibleTo(panel), false);
    // The four shares of the row are equal and 10 apart.
    const auto buttons = quick->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
    // The transport button's width is the measure for the other three. One pixel of difference is
    // allowed, because a width that does not divide by four leaves a remainder to hand out.
    const int share = transportButton()->width();
    for (auto* button : buttons) {
        EXPECT_NEAR(button->width(), share, 1);
    }

    transportButton()->click();
    QMenu* menu = panel->transportMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    QStringList keys;
    for (const char* id : {"vless-ws", "ss2022", "hysteria2"}) {
        auto* entry = menu->findChild<QWidget*>(DesktopControls::transportKey(QString::fromLatin1(id)));
        ASSERT_NE(entry, nullptr) << id;
        EXPECT_TRUE(entry->isEnabled()) << id;
        // The expected value differs by entry: true for vless-ws, the transport in use, and false
        // for the other two. A menu that tinted every entry or none would fail.
        EXPECT_EQ(tinted(entry), QLatin1String(id) == QLatin1String("vless-ws")) << id;
        keys << entry->accessibleName();
    }
    EXPECT_EQ(keys, (QStringList{QStringLiteral("VLESS WS / TLS"), QStringLiteral("SS2022"), QStringLiteral("Hysteria2")}));
    // A second press closes it.
    transportButton()->click();
    // Once closed, the menu may be gone or still there but hidden. Both count as closed, and the
    // null test comes first so that a missing menu is not dereferenced.
    EXPECT_FALSE(panel->transportMenu() && panel->transportMenu()->isVisible());

    transportButton()->click();
    // The entry is looked up anew after the menu is opened again, since the entries found before
    // belonged to the earlier opening and may no longer exist.
    auto* ss = panel->transportMenu()->findChild<QWidget*>(DesktopControls::transportKey(QStringLiteral("ss2022")));
    test::clickAt(*ss, QPoint(10, 10));
    test::FakeClock::drain();
    EXPECT_EQ(harness.controller->manualTransport(), QStringLiteral("ss2022"));
    // A pick by hand also ends the automatic choice; otherwise the controller could replace ss2022
    // with a transport of its own choosing.
    EXPECT_FALSE(harness.controller->automaticTransportSelection());
    EXPECT_FALSE(panel->transportMenu() && panel->transportMenu()->isVisible());
    EXPECT_EQ(transportButton()->text(), QStringLiteral("Транспорт · SS2022"));

    // geometry() is in the coordinates of the row's parent, while the click is given in the
    // panel's. The point is right as long as that parent sits at the panel's origin.
    test::clickAt(*panel, find(QString::fromLatin1(DesktopControls::kSettingsKey))->geometry().center());
    EXPECT_EQ(settingsOpened, 1);
}

// The home's transport tile comes back to rest once its list is closed with Escape while the
// pointer is elsewhere: where the list was, over another part of the window, or off it. Not every
// window system says that the pointer left the tile when the list pops up (this one, offscreen,
// does when the window had the pointer before): here the window system reports the pointer
// entering the tile, then only its moves over the list and, once the list is closed, elsewhere.
TEST_F(DesktopControlsTest, TheTransportTileRestsOnceItsListIsClosedWithEscape) {
    harness.seed();
    DesktopControlsInputs inputs{
        .controller = harness.controller, .onSettings = [] {}, .transportButtonBuilder = transportTileMaker()};
    for (const char* tip : {"Связь", "Руководство", "Проблема"}) {
        auto* action = new QPushButton;
        action->setToolTip(QString::fromUtf8(tip));
        inputs.quickActions.push_back(action);
    }
    // Shown for real (not only drawn), so that pointer moves reach it through its window, and its
    // look is what the window shows.
    QWidget shown;
    // The local window owns this panel, and both are gone when the test ends. The member is set so
    // that find() searches this panel.
    panel = new DesktopControls(std::move(inputs), &shown);
    shown.resize(360, 640);
    panel->setGeometry(0, 0, 360, 640);
    shown.show();
    QApplication::setActiveWindow(&shown);
    test::FakeClock::drain();
    QWidget* tile = panel->transportButton();
    ASSERT_NE(tile, nullptr);
    // Takes the tile's part out of a picture of the whole window, so the comparison covers what is
    // on view there. Draining first lets a pending repaint land before the picture is taken.
    const auto look = [&] {
        test::FakeClock::drain();
        return test::screenPicture(shown).copy(QRect(tile->mapTo(&shown, QPoint()), tile->size()));
    };
    const QImage rest = look();
    const QWidget* settings = find(QString::fromLatin1(DesktopControls::kSettingsKey));
    // An empty position means that the pointer stays where the list was. The points are taken from
    // the laid out widgets, so the table can be built only after the window has been shown.
    const struct {
        const char* name;
        std::optional<QPoint> movedTo;
    } cases[] = {
        {"the pointer left where the list was", std::nullopt},
        {"the pointer over the settings row", settings->mapToGlobal(settings->rect().center())},
        {"the pointer off the window", shown.mapToGlobal(QPoint(shown.width() + 200, shown.height() + 200))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QPointF at = QRectF(tile->rect()).center();
        // An enter event carries the same point three times: in the tile, in its window and on the
        // screen. It is sent straight to the tile, so the hover does not depend on where the real
        // pointer happens to be.
        QEnterEvent enter(at, tile->mapTo(&shown, at), tile->mapToGlobal(at));
        QApplication::sendEvent(tile, &enter);
        // Without this check the test would prove nothing: a tile that does not light up under the
        // pointer also looks at rest at the end.
        ASSERT_FALSE(look() == rest) << "the pointer over the tile lights it";
        test::clickAt(*tile, tile->rect().center());
        QMenu* menu = panel->transportMenu();
        ASSERT_TRUE(menu && menu->isVisible());
        // The pointer has to move over the list while the list is open, so that the tile is told
        // nothing about it having gone elsewhere.
        QCursor::setPos(menu->mapToGlobal(menu->rect().center()));
        test::FakeClock::drain();
        test::pressKey(menu, Qt::Key_Escape);
        ASSERT_FALSE(panel->transportMenu() && panel->transportMenu()->isVisible());
        if (c.movedTo) {
            QCursor::setPos(*c.movedTo);
        }
        EXPECT_TRUE(look() == rest);
    }
}

// With no builder the choice falls to the drop-down, which lists the same three transports in the
// same order as the menu: vless-ws at 0, ss2022 at 1 and hysteria2 at 2. The indexes below rest on
// that order.
TEST_F(DesktopControlsTest, WithoutABuilderTheDropDownOffersTheTransports) {
    harness.seed();
    show(Branch::dropDown);
    EXPECT_EQ(transportButton(), nullptr);
    EXPECT_FALSE(find(QString::fromLatin1(DesktopControls::kQuickActionsKey))->isVisible());
    QComboBox* dropDown = panel->transportDropDown();
    ASSERT_TRUE(dropDown->isVisible());
    EXPECT_TRUE(dropDown->isEnabled());
    EXPECT_LE(dropDown->width(), DesktopControls::kDropDownMaxWidth);
    ASSERT_EQ(dropDown->count(), 3);
    EXPECT_EQ(dropDown->currentText(), QStringLiteral("VLESS WS / TLS"));
    // The key that names a menu entry as an object is kept here as item data, since an item of a
    // combo box is not a widget and has no object name.
    EXPECT_EQ(dropDown->itemData(1, DesktopControls::kKeyRole).toString(), QStringLiteral("desktop-transport-ss2022"));
    EXPECT_TRUE(dropDown->itemData(0, DesktopControls::kCurrentRole).toBool());
    EXPECT_FALSE(dropDown->itemData(1, DesktopControls::kCurrentRole).toBool());

    // Setting the current index from code does not emit activated, which stands for a choice made
    // by the user. The signal is therefore emitted by hand, and index 2 is hysteria2.
    Q_EMIT dropDown->activated(2);
    test::FakeClock::drain();
    EXPECT_EQ(harness.controller->manualTransport(), QStringLiteral("hysteria2"));
    EXPECT_EQ(panel->transportDropDown()->currentText(), QStringLiteral("Hysteria2"));
}

// Goes through three reasons for having no transport control: a selected server that offers no
// choice, no selected mode, and a builder with no quick actions to sit beside.
TEST_F(DesktopControlsTest, NoTransportControlWithoutAManualTransportOrWithoutQuickActions) {
    // A server without a transport choice is selected.
    harness.seed(harness.serverMode().id());
    show(Branch::macOS);
    EXPECT_EQ(transportButton(), nullptr);
    EXPECT_FALSE(panel->transportDropDown()->isVisibleTo(panel));
    auto* quick = find(QString::fromLatin1(DesktopControls::kQuickActionsKey));
    EXPECT_TRUE(quick->isVisible());
    // Three is the number of quick actions passed in. A fourth button would be the transport one,
    // even if it had no name or were hidden.
    EXPECT_EQ(quick->findChildren<QPushButton*>().size(), 3);
    delete panel;

    // No mode selected at all.
    QuilControllerTestAccess::seed(*harness.controller, harness.snapshot, std::nullopt);
    show(Branch::dropDown);
    EXPECT_FALSE(panel->transportDropDown()->isVisibleTo(panel));
    delete panel;

    // A builder but no quick actions: neither the menu nor the drop-down.
    harness.seed();
    show(Branch::builderOnly);
    EXPECT_EQ(transportButton(), nullptr);
    EXPECT_FALSE(panel->transportDropDown()->isVisibleTo(panel));
    // The count covers the whole test, so it also shows that the builder was not called in the
    // first part, where it was given but the selected server had no transport choice.
    EXPECT_EQ(buttonsBuilt, 0);
}

// The state changes under a panel that is already shown, so the rows and the button have to follow
// the controller and not just read it when they are built.
TEST_F(DesktopControlsTest, WhileNoSelectionIsAllowedRowsAreInertAndTheButtonDisabled) {
    harness.seed();
    show(Branch::macOS);
    const QString dynamicId = QuilLogicalModes::dynamicId;
    QuilControllerTestAccess::setState(*harness.controller, TunnelState::connecting);
    ASSERT_FALSE(harness.controller->canSelect());
    ASSERT_NE(row(dynamicId), nullptr);
    EXPECT_FALSE(row(dynamicId)->isEnabled());
    EXPECT_EQ(row(dynamicId)->textColor(), QColor::fromRgba(colors::kSecondaryText));
    test::clickAt(*row(dynamicId), QPoint(20, 10));
    test::FakeClock::drain();
    // The check is on the controller: a row that looks disabled but still passes the click on
    // would be caught here.
    EXPECT_NE(harness.controller->selectedId(), dynamicId);
    EXPECT_FALSE(transportButton()->isEnabled());
    EXPECT_FALSE(panel->canPick());

    // The same click at the same point works once the state allows it. This shows that the earlier
    // one was refused because of the state and not because it missed the row.
    QuilControllerTestAccess::setState(*harness.controller, TunnelState::disconnected);
    EXPECT_TRUE(row(dynamicId)->isEnabled());
    EXPECT_EQ(row(dynamicId)->textColor(), QColor::fromRgba(colors::kText));
    test::clickAt(*row(dynamicId), QPoint(20, 10));
    test::FakeClock::drain();
    EXPECT_EQ(harness.controller->selectedId(), dynamicId);
    EXPECT_TRUE(row(dynamicId)->selected());
    // The selection is also exposed as the checked state, which is separate from selected() and
    // could fall out of step with it.
    EXPECT_TRUE(panel->findChild<DesktopServerRow*>(DesktopControls::modeKey(dynamicId))->isChecked());
}

// vless-xhttp is in the mode but is not one of the three offered. The panel then has to show no
// current transport rather than fall back to the first in the list.
TEST_F(DesktopControlsTest, ATransportOutsideTheOfferedOnesIsNotCurrent) {
    harness.seed();
    // Set behind the panel's back and before it is built, because neither the menu nor the
    // drop-down offers this transport for a click to pick.
    QuilControllerTestAccess::setManualTransport(*harness.controller, QStringLiteral("vless-xhttp"));
    show(Branch::macOS);
    ASSERT_EQ(harness.controller->currentTransportId(), QStringLiteral("vless-xhttp"));
    // With no current choice the text ends after the first word. Otherwise a separator and a name
    // follow, as in "Транспорт · SS2022".
    EXPECT_EQ(transportButton()->text(), QStringLiteral("Транспорт"));
    EXPECT_FALSE(panel->currentChoice().has_value());
    transportButton()->click();
    for (const char* id : {"vless-ws", "ss2022", "hysteria2"}) {
        auto* entry = panel->transportMenu()->findChild<QWidget*>(DesktopControls::transportKey(QString::fromLatin1(id)));
        ASSERT_NE(entry, nullptr);
        EXPECT_FALSE(tinted(entry)) << id;
    }
    delete panel;
    show(Branch::dropDown);
    // A combo box makes its first item current when it is filled, so the index has to be put to -1
    // on purpose; otherwise vless-ws would look chosen.
    EXPECT_EQ(panel->transportDropDown()->currentIndex(), -1);
    EXPECT_TRUE(panel->transportDropDown()->currentText().isEmpty());
}

// A transport that the mode lacks keeps its place and is disabled, so the list has three entries
// whatever the mode offers. Both forms of the control are checked against the same subscription.
TEST_F(DesktopControlsTest, AnOfferedTransportTheModeLacksIsListedDisabled) {
    QuilControllerTestAccess::seed(*harness.controller, withoutHysteria(), harness.transportMode().id());
    show(Branch::macOS);
    transportButton()->click();
    auto* hysteria = panel->transportMenu()->findChild<QWidget*>(DesktopControls::transportKey(QStringLiteral("hysteria2")));
    ASSERT_NE(hysteria, nullptr);
    EXPECT_FALSE(hysteria->isEnabled());
    test::clickAt(*hysteria, QPoint(10, 10));
    test::FakeClock::drain();
    // vless-ws is what was in use before the click, so the press on the disabled entry changed
    // nothing.
    EXPECT_EQ(harness.controller->manualTransport(), QStringLiteral("vless-ws"));
    delete panel;
    show(Branch::dropDown);
    auto* model = panel->transportDropDown()->model();
    ASSERT_EQ(model->rowCount(), 3);
    // Whether a single item can be picked is kept in the model's flags; the combo box as a whole
    // stays enabled. Index 2 is hysteria2, and index 1 shows that its neighbour is not disabled
    // along with it.
    EXPECT_FALSE(model->flags(model->index(2, 0)).testFlag(Qt::ItemIsEnabled));
    EXPECT_TRUE(model->flags(model->index(1, 0)).testFlag(Qt::ItemIsEnabled));
}

TEST_F(DesktopControlsTest, ServerRowsShowTheFlagAndTheNameWithoutIt) {
    struct Row {
        QString name;
        std::optional<QString> flag;
        QString label;
    };
    // Spaces around a flag go with the flag: two spaces, the flag and " Frankfurt" give "de" and
    // "Frankfurt". Without a flag the name is left as it is, so "  Frankfurt" keeps its two
    // spaces. In the last row a variation selector follows the flag and is dropped with it and the
    // two spaces, leaving "Berlin".
    const Row rows[] = {
        {kGermany + QStringLiteral(" Frankfurt"), QStringLiteral("de"), QStringLiteral("Frankfurt")},
        {QStringLiteral("  ") + kGermany + QStringLiteral(" Frankfurt"), QStringLiteral("de"), QStringLiteral("Frankfurt")},
        {QStringLiteral("  Frankfurt"), std::nullopt, QStringLiteral("  Frankfurt")},
        {kGermany + QString(QChar(0xFE0F)) + QStringLiteral("  Berlin"), QStringLiteral("de"), QStringLiteral("Berlin")},
    };
    for (const Row& row : rows) {
        const auto label = DesktopServerRow::labelOf(row.name);
        EXPECT_EQ(label.flagCountry, row.flag) << row.name.toStdString();
        EXPECT_EQ(label.text, row.label) << row.name.toStdString();
    }
    // And as the list shows them, for servers of the subscription.
    SubscriptionSnapshot snapshot{.url = harness.snapshot.url, .updatedAt = harness.snapshot.updatedAt};
    // The servers get the ids server-0 to server-3 and the ports 8400 to 8403, so they stay
    // distinct even though two of them end up with the same label.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        snapshot.modes.emplace_back(QStringLiteral("server-%1").arg(i), rows[i].name,
                                    QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.20:%1").arg(8400 + i), false);
    }
    QuilControllerTestAccess::seed(*harness.controller, snapshot, QStringLiteral("server-0"));
    show(Branch::dropDown);
    QStringList shown;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const DesktopServerRow* shownRow = row(QStringLiteral("server-%1").arg(i));
        ASSERT_NE(shownRow, nullptr) << i;
        EXPECT_EQ(shownRow->label().flagCountry, rows[i].flag) << i;
        shown << shownRow->label().text;
    }
    // The list holds exactly these four in the order of the subscription. A heading above them
    // would appear in brackets and break the equality, and the repeated "Frankfurt" shows that
    // equal labels are not merged.
    EXPECT_EQ(textsOf(listContent()), shown);
    EXPECT_EQ(shown, (QStringList{QStringLiteral("Frankfurt"), QStringLiteral("Frankfurt"), QStringLiteral("  Frankfurt"),
                                  QStringLiteral("Berlin")}));
}

// Three contents of the list: the subscription's own modes, nothing at all, and imported servers
// alone.
TEST_F(DesktopControlsTest, ListsOwnedThenOthersAndSaysWhenThereAreNone) {
    harness.seed();
    show(Branch::dropDown);
    const QStringList owned = textsOf(listContent());
    ASSERT_FALSE(owned.isEmpty());
    EXPECT_EQ(owned.front(), QStringLiteral("Автоматически"));
    // The list starts with the automatic entry, and no row carries the name "Smart ⚡".
    EXPECT_FALSE(owned.contains(QStringLiteral("Smart ⚡")));
    delete panel;

    // An empty snapshot stands for having no subscription, as opposed to one with an empty list of
    // modes.
    QuilControllerTestAccess::seed(*harness.controller, std::nullopt, std::nullopt);
    show(Branch::dropDown);
    EXPECT_EQ(textsOf(listContent()), QStringList{QStringLiteral("[") + DesktopControls::kEmptyText + QStringLiteral("]")});
    delete panel;

    harness.importServers({QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.20:8388#Oslo")});
    show(Branch::dropDown);
    // The subscription is still absent here, so the import adds just its own heading and the
    // server, whose name comes from the part of the link after the hash sign. The empty text has
    // to go as soon as there is one server.
    EXPECT_EQ(textsOf(listContent()), (QStringList{QStringLiteral("[Другие]"), QStringLiteral("Oslo")}));
}

TEST_F(DesktopControlsTest, QualityBarsFollowTheMeasurements) {
    harness.seed();
    auto source = std::make_shared<test::FakeTransportQualitySource>();
    auto quality = std::make_shared<TransportQualityController>(source, harness.clock, harness.clock);
    show(Branch::macOS, quality);
    // The menu is opened before there is any measurement and stays open to the end, so the bars
    // have to appear in entries that are already on view.
    transportButton()->click();
    QMenu* menu = panel->transportMenu();
    // Searches the menu afresh on each call, since the signal widget does not exist until its
    // transport has a result. It refers to the local menu pointer, which stays valid because
    // nothing here closes the menu before the last check.
    const auto signalOf = [&](const char* id) {
        return menu->findChild<TransportSignal*>(DesktopControls::qualityKey(QString::fromLatin1(id)));
    };
    EXPECT_EQ(signalOf("vless-ws"), nullptr);
    auto* wsEntry = menu->findChild<QWidget*>(DesktopControls::transportKey(QStringLiteral("vless-ws")));
    // Remembered while nothing is measured. The entry has to ask for the same width later, or the
    // open menu would shift under the pointer when a result arrives.
    const int unmeasuredWidth = wsEntry->sizeHint().width();

    const auto refresh = quality->refresh(harness.controller->selected());
    test::FakeClock::drain();
    // One measurement serves the whole mode, and its callback reports the transports one at a
    // time. The test can therefore deliver ss2022 first and look at the menu in between.
    ASSERT_EQ(source->measurements().size(), 1u);
    source->measurements().front().onResult(QStringLiteral("ss2022"), TransportQuality::fromMeasurement(3, 100, 3));
    test::FakeClock::drain();
    ASSERT_NE(signalOf("ss2022"), nullptr);
    EXPECT_EQ(signalOf("ss2022")->level(), 4);
    // The result for ss2022 concerns its own entry alone; vless-ws still has no signal.
    EXPECT_EQ(signalOf("vless-ws"), nullptr);
    EXPECT_EQ(wsEntry->sizeHint().width(), unmeasuredWidth);
    source->measurements().front().onResult(QStringLiteral("vless-ws"), TransportQuality::fromMeasurement(3, std::nullopt, 0));
    test::FakeClock::drain();
    ASSERT_NE(signalOf("vless-ws"), nullptr);
    // Level 0 still has a signal widget. That is how a transport measured with a poor outcome
    // differs from one not measured yet, for which the lookup gives null.
    EXPECT_EQ(signalOf("vless-ws")->level(), 0);
    EXPECT_EQ(wsEntry->sizeHint().width(), unmeasuredWidth);
    // The menu is closed and the source disposed while the panel and the quality controller still
    // exist, and what this leaves in the queue runs before they are destroyed.
    menu->close();
    source->dispose();
    test::FakeClock::drain();
}

TEST_F(DesktopControlsTest, LooksAsDrawn) {
    // The theme is installed before the first panel is built and outlives both pictures, so they
    // are drawn with the same styles.
    const QuilThemeInstallation theme;
    // The panel is drawn without its own background, so the page colour is put underneath first;
    // the translucent parts then blend as they do on the home. The result is converted from
    // premultiplied alpha before it is compared.
    const auto grab = [this] {
        QImage image(panel->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(QColor::fromRgba(colors::kPageBackground));
        panel->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image.convertToFormat(QImage::Format_ARGB32);
    };
    harness.seed();
    show(Branch::macOS);
    EXPECT_TRUE(test::matchesGolden(grab(), QStringLiteral("desktop_controls")));
    delete panel;

    SubscriptionSnapshot snapshot{.url = harness.snapshot.url, .updatedAt = harness.snapshot.updatedAt};
    // The second picture has a row without a flag on either side of two with one, so it also fixes
    // how the labels line up. The arrays run in parallel: names[i] belongs to ids[i].
    const QString names[] = {QStringLiteral("Dynamic"), kGermany + QStringLiteral(" Frankfurt"),
                             QString::fromUcs4(U"\U0001F1F3\U0001F1F1 Amsterdam"), QStringLiteral("Frankfurt Direct")};
    const QString ids[] = {QStringLiteral("dynamic"), QStringLiteral("frankfurt"), QStringLiteral("amsterdam"),
                           QStringLiteral("direct")};
    for (int i = 0; i < 4; ++i) {
        snapshot.modes.emplace_back(ids[i], names[i], QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.20:%1").arg(8400 + i),
                                    false);
    }
    QuilControllerTestAccess::seed(*harness.controller, snapshot, QStringLiteral("frankfurt"));
    // The name travels in the link's fragment, where a flag and a space cannot stand as they are,
    // so it is percent-encoded first. Imported servers are listed apart from the subscription's
    // four.
    harness.importServers({QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.30:8388#") +
                           QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUcs4(U"\U0001F1FA\U0001F1F8 New York")))});
    show(Branch::dropDown);
    EXPECT_TRUE(test::matchesGolden(grab(), QStringLiteral("desktop_controls_servers")));
}

// The row drawn over the page into an image, all of it or only `part`.
QImage drawn(QWidget& row, const QRegion& part = {}) {
    QImage image(row.size(), QImage::Format_ARGB32_Premultiplied);
    // The page colour fills the image even when just a part of the row is drawn. Outside that part
    // the image stays plain background, so a comparison has to keep to the part.
    image.fill(QColor::fromRgba(colors::kPageBackground));
    // An empty region, which is also the default, means the whole row.
    const QRegion region = part.isEmpty() ? QRegion(row.rect()) : part;
    // The region's top left goes to the offset given.
    row.render(&image, region.boundingRect().topLeft(), region);
    return image;
}

// Guards painting that depends on the area to repaint: a shortcut that skips or shifts something
// for a small area would leave a seam in the row.
TEST(DesktopServerRowTest, ARepaintOfAPartDrawsItAsAWholeRepaintDoes) {
    QuilFonts::ensureLoaded();
    // Whatever the row's state, a strip of it (the aura's frames repaint its right end) shows
    // what the whole row shows there: flag, label and check mark alike.
    DesktopServerRow row(QStringLiteral("frankfurt"),
                         kGermany + QStringLiteral(" Frankfurt am Main"), [] {});
    row.resize(300, row.sizeHint().height());
    const int h = row.height();
    // The strips cut across different contents: the left end, a piece inside it, stretches of the
    // label and the right end. The one at 100, 10 is 8 by 8, so it is limited in height as well
    // and not just in width.
    const QRect strips[] = {QRect(0, 0, 30, h),   QRect(20, 0, 12, h),  QRect(60, 0, 20, h),
                            QRect(100, 10, 8, 8), QRect(250, 0, 50, h), QRect(268, 0, 6, h)};
    for (const bool selected : {false, true}) {
        row.setState(selected, true);
        // The whole row is drawn anew for each state and then serves as the measure for its six
        // strips.
        const QImage whole = drawn(row);
        for (const QRect& strip : strips) {
            EXPECT_TRUE(test::samePixels(drawn(row, strip), whole, strip))
                << selected << " at " << strip.x();
        }
    }
    // Narrowed and selected, the label is elided anew and drawn in the heavier weight.
    row.setState(false, true);
    // Drawn once in the old state and width, and the picture is thrown away. Whatever the row
    // keeps from one painting to the next is now out of date, and the next drawing has to notice
    // it.
    static_cast<void>(drawn(row));
    row.setState(true, true);
    row.resize(140, h);
    // This row has been given no other state or width to paint, so it shows what the reused row
    // has to look like.
    DesktopServerRow fresh(QStringLiteral("frankfurt"),
                           kGermany + QStringLiteral(" Frankfurt am Main"), [] {});
    fresh.setState(true, true);
    fresh.resize(140, h);
    EXPECT_TRUE(test::samePixels(drawn(row), drawn(fresh), row.rect()));
}

// Uses one settings row through idle, hovered, idle and disabled. A row that kept an old picture
// after a change would fail at the next step.
TEST_F(DesktopControlsTest, TheSettingsRowShowsEveryChangeInItsNextRepaint) {
    harness.seed();
    show(Branch::dropDown);
    QWidget* warm = find(QString::fromLatin1(DesktopControls::kSettingsKey));
    const QImage idle = drawn(*warm);
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(warm, &enter);
    const QImage hovered = drawn(*warm);
    EXPECT_FALSE(test::samePixels(hovered, idle, warm->rect())) << "hovering shows";
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(warm, &leave);
    EXPECT_TRUE(test::samePixels(drawn(*warm), idle, warm->rect()));
    // Taking the callback away is what disables the row, just as an empty action disables a
    // button.
    panel->setOnSettings({});
    const QImage disabled = drawn(*warm);
    EXPECT_FALSE(test::samePixels(disabled, idle, warm->rect())) << "a disabled row is fainter";

    // A row drawn first disabled, at another width, shows the same.
    DesktopControls* first = panel;
    // The first panel is kept, so warm still points to a living row. From here on panel and find()
    // mean the second one, which is why the first is remembered separately.
    show(Branch::dropDown);
    ASSERT_NE(panel, first);
    panel->setOnSettings({});
    // Both panels get the same new width. The old row has already painted at 360 and has to adapt,
    // while the new one is drawn for the first time at 300.
    first->resize(300, 640);
    QWidget* fresh = find(QString::fromLatin1(DesktopControls::kSettingsKey));
    panel->resize(300, 640);
    test::FakeClock::drain();
    // Checked first, since comparing pixels over warm's rectangle makes sense only if both rows
    // have the same size.
    ASSERT_EQ(fresh->size(), warm->size());
    EXPECT_TRUE(test::samePixels(drawn(*warm), drawn(*fresh), warm->rect()));
}

}  // namespace
}  // namespace quil
