#pragma once

#include "app/core/container/provider.h"
#include "app/features/tray/tray_menu.h"

#include <qcoro/qcorotask.h>

#include <QString>

namespace quil {

// Hears the tray icon's presses and the menu entry the user chose.
class TrayListener {
public:
    virtual ~TrayListener() = default;
    virtual void onTrayIconMouseDown() {}
    virtual void onTrayIconRightMouseDown() {}
    virtual void onTrayIconMouseUp() {}
    virtual void onTrayIconRightMouseUp() {}
    // The entry with this native id was chosen.
    virtual void onTrayMenuItemClick(int id) { (void)id; }
};

// The desktop's tray: one icon with a tooltip and a context menu. The host installs its own
// (the system tray on Linux); without one, or on a desktop without a tray, setting the icon
// fails and removing it does nothing. Used on the event loop only.
class TrayPlatform {
public:
    virtual ~TrayPlatform() = default;

    // Shows the icon from the image at `path` (a resource path), as a monochrome template the
    // platform may tint for its panel. Fails when the desktop has no tray.
    virtual QCoro::Task<void> setIcon(QString path) = 0;
    virtual QCoro::Task<void> setToolTip(QString toolTip) = 0;
    // The entries keep their native ids; a chosen one is reported by its id.
    virtual QCoro::Task<void> setContextMenu(TrayMenu menu) = 0;
    // Opens the context menu at the icon without bringing the app to the front.
    virtual QCoro::Task<void> popUpContextMenu() = 0;
    // Removes the icon; nothing when none is shown.
    virtual QCoro::Task<void> destroy() = 0;

    // Listeners must leave before they go.
    virtual void addListener(TrayListener* listener) = 0;
    virtual void removeListener(TrayListener* listener) = 0;
};

// The host installs its tray once, before start-up; it must outlive the app's container.
void installTrayPlatform(TrayPlatform* platform);
// The installed tray, or one that has no icon to show when the host installed none.
TrayPlatform& installedTrayPlatform();

inline const Provider<TrayPlatform*> trayPlatformProvider{
    "trayPlatformProvider", [](CellRef) -> TrayPlatform* { return &installedTrayPlatform(); }};

}  // namespace quil
