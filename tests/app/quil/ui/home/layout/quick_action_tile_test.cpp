#include "app/quil/ui/home/layout/quick_action_tile.h"

#include "app/quil/ui/theme/quil_fonts.h"
#include "tests/support/fake_clock.h"
#include "tests/support/golden_image.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QImage>

#include <functional>

namespace quil {
namespace {

// A dark window with one tile on it, its shadow and all.
class TileWindow {
public:
    explicit TileWindow(QuickActionTile::Look look) {
        window.resize(180, 120);
        window.setAutoFillBackground(true);
        QPalette dark = window.palette();
        dark.setColor(QPalette::Window, QColor(0x2A, 0x1E, 0x38));
        window.setPalette(dark);
        tile =
            new QuickActionTile(HomeSymbol::speedGauge, QStringLiteral("Скорость"), look, &window);
        tile->setGeometry(30, 20, 120, 64);
        tile->setAction([] {});
    }

    void show() {
        window.show();
        QApplication::setActiveWindow(&window);
        test::FakeClock::drain();
    }

    QImage picture() { return test::shownPicture(window); }

    QWidget window;
    QuickActionTile* tile = nullptr;
};

void hover(QWidget* widget) {
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(widget, &enter);
}

void tabInto(QWidget* widget) {
    // The window's only focusable widget has the focus from the window's activation.
    widget->clearFocus();
    widget->setFocus(Qt::TabFocusReason);
}

struct Change {
    const char* name;
    QuickActionTile::Look look;
    std::function<void(QuickActionTile*)> apply;
};

// Every change of what a tile shows shows on the screen in its next repaint, as a tile shown
// first in that state draws it.
TEST(QuickActionTileTest, EveryChangeShowsInTheNextRepaintAsAFreshTileDrawsIt) {
    QuilFonts::ensureLoaded();
    using Look = QuickActionTile::Look;
    const Change changes[] = {
        {"hovered", Look::symbolOnly, hover},
        {"pressed", Look::symbolOnly, [](QuickActionTile* t) { t->setDown(true); }},
        {"keyboard focus", Look::symbolOnly, tabInto},
        {"no action", Look::symbolOnly, [](QuickActionTile* t) { t->setAction({}); }},
        {"caption", Look::withCaption,
         [](QuickActionTile* t) { t->setText(QStringLiteral("Поддержка")); }},
        {"caption shrunk", Look::withCaption, [](QuickActionTile* t) { t->resize(60, 64); }},
    };
    for (const Change& change : changes) {
        TileWindow warm(change.look);
        warm.show();
        const QImage before = warm.picture();
        change.apply(warm.tile);
        test::FakeClock::drain();
        // Taken now: the other window's coming takes the focus, and a press, away.
        const QImage shown = warm.picture();

        // Shown first in the new state: the change comes before the window's first paint.
        TileWindow fresh(change.look);
        fresh.window.show();
        QApplication::setActiveWindow(&fresh.window);
        change.apply(fresh.tile);
        test::FakeClock::drain();
        const QImage expected = fresh.picture();
        EXPECT_NE(test::worstChannelDifference(before, expected), 0) << change.name << " shows";
        EXPECT_LE(test::worstChannelDifference(shown, expected), 1) << change.name;
    }
}

}  // namespace
}  // namespace quil
