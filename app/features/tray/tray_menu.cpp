/*
 * Builds tray menu entries under provisional ids and finds an entry again by the id it carries.
 */
#include "app/features/tray/tray_menu.h"

namespace quil {

TrayMenuItem TrayMenuItem::make(std::optional<QString> key, TrayMenuItemType type, QString label) {
    TrayMenuItem item;
    item.id = nextProvisionalId();
    item.key = std::move(key);
    item.type = type;
    item.label = std::move(label);
    return item;
}

TrayMenuItem TrayMenuItem::separator() {
    TrayMenuItem item = make(std::nullopt, TrayMenuItemType::separator, QString());
    item.disabled = true;
    return item;
}

// Hands out 1024, 1025 and so on; after 65534 comes 1024 again, so kLastId is never given out
// here.
int TrayMenuItem::nextProvisionalId() {
    // The event loop's thread is the only one that builds menus.
    static int next = kFirstId;
    const int id = next;
    next = next >= kLastProvisionalId ? kFirstId : next + 1;
    return id;
}

// The result points into `menu` itself, so it is good only while that menu stays unchanged. Of
// duplicate ids the first one met wins.
const TrayMenuItem* findTrayMenuItem(const TrayMenu& menu, int id) {
    for (const TrayMenuItem& item : menu) {
        if (item.id == id) {
            return &item;
        }
        if (const TrayMenuItem* inner = findTrayMenuItem(item.submenu, id)) {
            return inner;
        }
    }
    return nullptr;
}

}  // namespace quil
