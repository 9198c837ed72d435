/*
 * Shows the app's menu model as a Qt tray icon and menu, and passes presses and chosen entries
 * back to the listeners. The menu lives as long as the object, while the icon exists only between
 * setting and destroying it, so tooltip, entries and marks can be given in any order and are kept
 * until an icon appears. Refilling the menu rebuilds the table from ids to actions and then puts
 * the kept marks on the new actions.
 */
#include "host/qt_tray_platform.h"

#include "app/core/error/app_error.h"

#include <QActionGroup>
#include <QCursor>
#include <QIcon>
#include <QPixmap>

#include <algorithm>

namespace quil::host {

QtTrayPlatform::QtTrayPlatform(TrayAvailable available, QObject* parent)
    : QObject(parent), m_available(std::move(available)), m_menu(std::make_unique<QMenu>()) {
    m_menu->setToolTipsVisible(true);
}

QtTrayPlatform::~QtTrayPlatform() = default;

QCoro::Task<void> QtTrayPlatform::setIcon(QString path) {
    if (!m_available()) {
        throw UnsupportedError(QStringLiteral("the desktop has no system tray"));
    }
    // The picture is loaded before anything is changed, so a bad path leaves an icon already shown
    // as it was.
    const QPixmap picture(path);
    if (picture.isNull()) {
        throw StateError(QStringLiteral("the tray icon cannot be loaded: ") + path);
    }
    // Made and connected once; later calls only change the picture. After a destroy, the next call
    // makes a new icon and gives it the kept tooltip and menu.
    if (!m_icon) {
        m_icon = std::make_unique<QSystemTrayIcon>();
        connect(m_icon.get(), &QSystemTrayIcon::activated, this, &QtTrayPlatform::activated);
    }
    m_icon->setIcon(QIcon(picture));
    m_icon->setToolTip(m_toolTip);
    m_icon->setContextMenu(m_menu.get());
    m_icon->show();
    co_return;
}

QCoro::Task<void> QtTrayPlatform::setToolTip(QString toolTip) {
    m_toolTip = std::move(toolTip);
    if (m_icon) {
        m_icon->setToolTip(m_toolTip);
    }
    co_return;
}

QCoro::Task<void> QtTrayPlatform::setContextMenu(TrayMenu menu) {
    // One menu, refilled in place: the desktop may be showing it right now. The old entries go
    // once the event that may have chosen one of them is over.
    for (QAction* old : m_menu->actions()) {
        // Deletion waits for the event loop, so the action is taken out now; otherwise the old
        // entries would still stand beside the new ones. The loop runs over a copy of the list,
        // which makes removing here possible.
        m_menu->removeAction(old);
        if (QMenu* inner = old->menu()) {
            // Its own action goes with it.
            inner->deleteLater();
        } else {
            old->deleteLater();
        }
    }
    // Cleared before the refill so that no lookup by id reaches an action about to be deleted.
    m_actions.clear();
    fill(*m_menu, menu);
    applyMarks();
    co_return;
}

// Calls itself for submenus, and entries of every level land in the one id table. Where an id
// repeats, the entry filled last holds it; a submenu is entered after its own children.
void QtTrayPlatform::fill(QMenu& menu, const TrayMenu& items) {
    for (const TrayMenuItem& item : items) {
        QAction* action = nullptr;
        switch (item.type) {
            case TrayMenuItemType::separator:
                action = menu.addSeparator();
                break;
            case TrayMenuItemType::submenu: {
                auto* inner = new QMenu(item.label, &menu);
                inner->setToolTipsVisible(true);
                fill(*inner, item.submenu);
                action = inner->menuAction();
                menu.addAction(action);
                break;
            }
            case TrayMenuItemType::normal:
            case TrayMenuItemType::checkbox:
                action = menu.addAction(item.label);
                action->setCheckable(item.type == TrayMenuItemType::checkbox);
                action->setChecked(item.checked);
                // The id is captured by value because the model item is gone by the time the user
                // chooses the entry.
                connect(action, &QAction::triggered, this, [this, id = item.id]() {
                    tell([id](TrayListener& listener) { listener.onTrayMenuItemClick(id); });
                });
                break;
        }
        action->setData(item.id);
        action->setEnabled(!item.disabled);
        if (item.toolTip) {
            action->setToolTip(*item.toolTip);
        }
        m_actions[item.id] = action;
    }
}

QAction* QtTrayPlatform::action(int id) const {
    const auto found = m_actions.find(id);
    return found == m_actions.end() ? nullptr : found->second;
}

void QtTrayPlatform::setMarks(std::map<int, Mark> marks) {
    // Entries that lose a mark get their own look back: the model's enabled state is kept in
    // the action's property.
    for (const auto& [id, mark] : m_marks) {
        if (QAction* marked = action(id)) {
            QFont font = marked->font();
            font.setBold(false);
            marked->setFont(font);
            // Only greying changed the enabled state, so only then is it put back. An entry the
            // model itself disabled has false stored and stays disabled.
            if (mark.greyed) {
                marked->setEnabled(marked->property("modelEnabled").toBool());
            }
        }
    }
    m_marks = std::move(marks);
    applyMarks();
}

void QtTrayPlatform::applyMarks() {
    for (const auto& [id, mark] : m_marks) {
        QAction* marked = action(id);
        if (marked == nullptr) {
            continue;
        }
        QFont font = marked->font();
        font.setBold(mark.bold);
        marked->setFont(font);
        // Stored once, before the first greying. An enabled entry stores true, is greyed and so
        // disabled; when the mark is later lifted, true is still there to restore. Reading the
        // enabled state again at that point would give false and leave it grey for good.
        if (!marked->property("modelEnabled").isValid()) {
            marked->setProperty("modelEnabled", marked->isEnabled());
        }
        marked->setEnabled(marked->property("modelEnabled").toBool() && !mark.greyed);
    }
}

QCoro::Task<void> QtTrayPlatform::popUpContextMenu() {
    // Where the desktop already opened it for the same press, it stays as it is. Otherwise it
    // opens where the pointer is (at the icon it just pressed), without raising the window.
    if (!m_menu->isVisible() && !m_menu->actions().isEmpty()) {
        m_menu->popup(QCursor::pos());
    }
    co_return;
}

QCoro::Task<void> QtTrayPlatform::destroy() {
    if (m_icon) {
        m_icon->hide();
        m_icon.reset();
    }
    co_return;
}

void QtTrayPlatform::addListener(TrayListener* listener) {
    // A listener added twice is kept once, so it hears each event once. The pointers are not
    // owned: a listener has to be removed before it is destroyed.
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end()) {
        m_listeners.push_back(listener);
    }
}

void QtTrayPlatform::removeListener(TrayListener* listener) {
    std::erase(m_listeners, listener);
}

template <typename Call>
void QtTrayPlatform::tell(Call call) {
    // Listeners may add or remove others while being called, so the loop runs over a copy. The
    // check against the live list skips one removed meanwhile; one added meanwhile first hears the
    // next event.
    const std::vector<TrayListener*> listeners = m_listeners;
    for (TrayListener* listener : listeners) {
        if (std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end()) {
            call(*listener);
        }
    }
}

void QtTrayPlatform::activated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
            tell([](TrayListener& listener) { listener.onTrayIconMouseDown(); });
            break;
        case QSystemTrayIcon::Context:
            tell([](TrayListener& listener) { listener.onTrayIconRightMouseDown(); });
            break;
        // Double and middle clicks are not reported.
        default:
            break;
    }
}

}  // namespace quil::host
