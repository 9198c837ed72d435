/*
 * Tests the Qt side of the tray: turning a menu model into a QMenu, laying marks over it, and
 * showing or removing the icon. Entries are found by the ids of the model, and those ids also go
 * to listeners on a click and select the entries to mark. A function passed to the constructor
 * says whether the desktop has a tray, so the menu can be tested without one. The last test draws
 * the menu and the icon to images.
 */
#include "host/qt_tray_platform.h"

#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QPainter>
#include <QTemporaryDir>

namespace quil::host {
namespace {

using test::FakeClock;

// Puts icon presses and menu clicks in one list, so a test can check their order and that nothing
// else arrived.
class Recorder final : public TrayListener {
public:
    void onTrayIconMouseDown() override { events << QStringLiteral("primary"); }
    void onTrayIconRightMouseDown() override { events << QStringLiteral("secondary"); }
    void onTrayMenuItemClick(int id) override { events << QString::number(id); }
    QStringList events;
};

// Ids run from 2000 to 2018 in reading order, going through a submenu before the next entry. Six
// of the 19 belong to submenu entries, which leaves 13 at the top level, so beyond the first
// submenu an entry's position no longer equals its id minus 2000.
TrayMenu sampleMenu() {
    TrayMenuItem status{.id = 2000, .key = QStringLiteral("status"), .label = QStringLiteral("VPN подключён · Berlin"), .disabled = true};
    TrayMenuItem vpn{.id = 2001, .key = QStringLiteral("ip:vpn"), .label = QStringLiteral("Через VPN: 203.0.113.7"),
                     .toolTip = QStringLiteral("Нажмите, чтобы скопировать IP")};
    TrayMenuItem direct{.id = 2002, .key = QStringLiteral("ip:direct"), .label = QStringLiteral("Напрямую: Определяем…"), .disabled = true};
    TrayMenuItem separator{.id = 2003, .type = TrayMenuItemType::separator, .disabled = true};
    TrayMenuItem toggle{.id = 2004, .key = QStringLiteral("toggle"), .label = QStringLiteral("Отключить VPN")};
    TrayMenuItem modes{.id = 2005, .key = QStringLiteral("modes"), .type = TrayMenuItemType::submenu, .label = QStringLiteral("Выбрать режим")};
    modes.submenu = {TrayMenuItem{.id = 2006, .key = QStringLiteral("mode:smart"), .type = TrayMenuItemType::checkbox, .label = QStringLiteral("Smart")},
                     TrayMenuItem{.id = 2007, .key = QStringLiteral("mode:dynamic"), .type = TrayMenuItemType::checkbox,
                                  .label = QStringLiteral("Dynamic"), .checked = true}};
    TrayMenuItem servers{.id = 2008, .key = QStringLiteral("servers"), .type = TrayMenuItemType::submenu, .label = QStringLiteral("Выбрать сервер")};
    servers.submenu = {TrayMenuItem{.id = 2009, .key = QStringLiteral("server:dynamic"), .type = TrayMenuItemType::checkbox,
                                    .label = QStringLiteral("Автоматически")},
                       TrayMenuItem{.id = 2010, .key = QStringLiteral("server:berlin"), .type = TrayMenuItemType::checkbox,
                                    .label = QStringLiteral("Berlin"), .checked = true}};
    TrayMenuItem transports{.id = 2011, .key = QStringLiteral("transports"), .type = TrayMenuItemType::submenu, .label = QStringLiteral("Транспорт")};
    transports.submenu = {TrayMenuItem{.id = 2012, .key = QStringLiteral("transport:vless-ws"), .type = TrayMenuItemType::checkbox,
                                       .label = QStringLiteral("VLESS WS / TLS"), .checked = true},
                          TrayMenuItem{.id = 2013, .key = QStringLiteral("transport:ss2022"), .type = TrayMenuItemType::checkbox,
                                       .label = QStringLiteral("SS2022"), .disabled = true}};
    TrayMenuItem separator2{.id = 2014, .type = TrayMenuItemType::separator, .disabled = true};
    TrayMenuItem show{.id = 2015, .key = QStringLiteral("show"), .label = QStringLiteral("Открыть Quilmar")};
    TrayMenuItem guide{.id = 2016, .key = QStringLiteral("guide"), .label = QStringLiteral("Руководство")};
    TrayMenuItem separator3{.id = 2017, .type = TrayMenuItemType::separator, .disabled = true};
    TrayMenuItem quit{.id = 2018, .key = QStringLiteral("quit"), .label = QStringLiteral("Выйти")};
    return {status, vpn, direct, separator, toggle, modes, servers, transports, separator2, show, guide, separator3, quit};
}

TEST(QtTrayPlatformTest, BuildsTheMenuWithItsNativeIds) {
    // There is no tray here, yet the menu is built all the same; only the icon depends on one.
    QtTrayPlatform platform([] { return false; });
    Recorder recorder;
    platform.addListener(&recorder);
    test::settle(platform.setContextMenu(sampleMenu()));

    QMenu* menu = platform.menu();
    ASSERT_EQ(menu->actions().size(), 13);
    EXPECT_EQ(menu->actions()[0]->data().toInt(), 2000);
    EXPECT_FALSE(menu->actions()[0]->isEnabled());
    EXPECT_TRUE(menu->actions()[3]->isSeparator());
    EXPECT_EQ(platform.action(2001)->toolTip(), QStringLiteral("Нажмите, чтобы скопировать IP"));
    QMenu* servers = platform.action(2008)->menu();
    ASSERT_NE(servers, nullptr);
    EXPECT_EQ(servers->actions().size(), 2);
    // Entry 2010 sits inside the servers submenu: action() finds nested entries by id too.
    EXPECT_TRUE(platform.action(2010)->isCheckable());
    EXPECT_TRUE(platform.action(2010)->isChecked());
    EXPECT_FALSE(platform.action(2013)->isEnabled());

    // trigger() does what a click does. One entry is from a submenu and one from the top level, so
    // both must be connected to the listeners.
    platform.action(2010)->trigger();
    platform.action(2015)->trigger();
    EXPECT_EQ(recorder.events, (QStringList{"2010", "2015"}));

    // A new menu replaces the entries in the same menu object.
    TrayMenu shorter = sampleMenu();
    // Leaves only status, vpn and direct, the ids 2000 to 2002.
    shorter.resize(3);
    test::settle(platform.setContextMenu(shorter));
    FakeClock::drain();
    // The pointer must stay the same, so that whoever holds the menu sees the new entries without
    // being given it again.
    EXPECT_EQ(platform.menu(), menu);
    EXPECT_EQ(menu->actions().size(), 3);
    // An id from the old menu gives null and not a leftover action.
    EXPECT_EQ(platform.action(2015), nullptr);
    // The platform was given a plain pointer, and the recorder is destroyed first as it was
    // declared later, so it is taken out before that.
    platform.removeListener(&recorder);
}

TEST(QtTrayPlatformTest, MarksFollowTheLatestMapAndSurviveARebuild) {
    QtTrayPlatform platform([] { return false; });
    test::settle(platform.setContextMenu(sampleMenu()));
    // Marks lie over the model: 2001 is enabled in the menu and is disabled here only by its mark.
    platform.setMarks({{2000, {.bold = true}}, {2001, {.greyed = true}}});
    EXPECT_TRUE(platform.action(2000)->font().bold());
    EXPECT_FALSE(platform.action(2001)->isEnabled());

    test::settle(platform.setContextMenu(sampleMenu()));
    EXPECT_TRUE(platform.action(2000)->font().bold()) << "marks hold for the menus shown after";
    EXPECT_FALSE(platform.action(2001)->isEnabled());

    // The new map replaces the old one. 2000 has an empty mark and 2001 none, and both go back to
    // what the model says.
    platform.setMarks({{2000, {}}});
    EXPECT_FALSE(platform.action(2000)->font().bold());
    EXPECT_TRUE(platform.action(2001)->isEnabled()) << "the model's own state comes back";
    // This entry was never marked; it is disabled by the model, so clearing marks must not enable
    // it.
    EXPECT_FALSE(platform.action(2002)->isEnabled());
}

TEST(QtTrayPlatformTest, WithoutATrayTheIconFailsAndRemovingItDoesNothing) {
    QtTrayPlatform none([] { return false; });
    // A desktop without a tray is a state of the machine; a missing icon below is a fault.
    EXPECT_THROW(test::settle(none.setIcon(QStringLiteral(":/assets/quil/tray.png"))), UnsupportedError);
    EXPECT_FALSE(none.iconShown());
    // Must return without an error although no icon was ever shown, so shutdown code can call it
    // in either case.
    test::settle(none.destroy());

    // With a tray reported as present, setIcon() gets as far as the picture, and a missing one
    // gives a different error type from a missing tray.
    QtTrayPlatform tray([] { return true; });
    EXPECT_THROW(test::settle(tray.setIcon(QStringLiteral(":/no/such/icon.png"))), StateError);
    Recorder recorder;
    tray.addListener(&recorder);
    test::settle(tray.setIcon(QStringLiteral(":/assets/quil/tray.png")));
    ASSERT_NE(tray.icon(), nullptr);
    // The signals are sent by hand in place of a desktop's clicks.
    Q_EMIT tray.icon()->activated(QSystemTrayIcon::Trigger);
    Q_EMIT tray.icon()->activated(QSystemTrayIcon::Context);
    Q_EMIT tray.icon()->activated(QSystemTrayIcon::DoubleClick);
    // The double click adds no entry, so listeners hear only the plain and the context activation.
    EXPECT_EQ(recorder.events, (QStringList{"primary", "secondary"}));
    test::settle(tray.destroy());
    EXPECT_EQ(tray.icon(), nullptr);
    tray.removeListener(&recorder);
}

// The menu and the icon as the user sees them; kept where QUIL_SCREENSHOT_DIR points.
TEST(QtTrayPlatformTest, SavesPicturesOfTheMenuAndTheIcon) {
    QtTrayPlatform platform([] { return false; });
    test::settle(platform.setContextMenu(sampleMenu()));
    platform.setMarks({{2000, {.bold = true}}});
    QMenu* menu = platform.menu();
    // The menu has never been shown, so it is given the size of its contents before it is drawn.
    menu->adjustSize();
    const QImage picture = menu->grab().toImage();
    // The bounds are loose, because the exact size depends on the fonts and style of the machine.
    EXPECT_GT(picture.width(), 150);
    EXPECT_GT(picture.height(), 200);

    // The icon on a light and a dark panel.
    const QImage icon(QStringLiteral(":/assets/quil/tray.png"));
    ASSERT_FALSE(icon.isNull());
    // Two panels of 40 pixels side by side. A new QImage has undefined pixels, and the two fills
    // below cover its whole area.
    QImage panels(2 * 40, 40, QImage::Format_ARGB32);
    QPainter painter(&panels);
    painter.fillRect(0, 0, 40, 40, QColor(0xF2, 0xF2, 0xF2));
    painter.fillRect(40, 0, 40, 40, QColor(0x20, 0x20, 0x24));
    // A 24 pixel icon with 8 pixels on each side fills 40; the second starts at 40 + 8 = 48.
    painter.drawImage(QRect(8, 8, 24, 24), icon);
    painter.drawImage(QRect(48, 8, 24, 24), icon);
    // Ends the painting before the image is saved.
    painter.end();
    // With the variable unset or empty the pictures are only made and measured, and no file is
    // written.
    if (const QByteArray keep = qgetenv("QUIL_SCREENSHOT_DIR"); !keep.isEmpty()) {
        picture.save(QString::fromLocal8Bit(keep) + QStringLiteral("/tray-menu.png"));
        panels.save(QString::fromLocal8Bit(keep) + QStringLiteral("/tray-icon.png"));
    }
}

}  // namespace
}  // namespace quil::host
