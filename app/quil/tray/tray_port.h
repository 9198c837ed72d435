#pragma once

#include "app/features/tray/tray_menu.h"

#include <qcoro/qcorotask.h>

#include <QString>

namespace quil {

// Where the tray menu goes: the icon, one published state of the menu with its tooltip, and the
// menu popped up. The tray host's is the native one; tests record what reaches it.
class TrayPort {
public:
    virtual ~TrayPort() = default;
    // Sets the icon; fails where the desktop has no tray.
    virtual QCoro::Task<void> initialize() = 0;
    // `emphasized`: the state lines stand out (the tunnel is up).
    virtual QCoro::Task<void> update(TrayMenu menu, QString toolTip, bool emphasized) = 0;
    virtual QCoro::Task<void> openMenu() = 0;
};

}  // namespace quil
