#pragma once

#include "app/core/container/provider.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <memory>

namespace quil {

// The desktop's launch-at-login facility, read only: the app never registers or unregisters
// itself.
class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;
    // Whether the desktop starts this program when the user logs in.
    virtual QCoro::Task<bool> isEnabled() = 0;
};

// The freedesktop.org autostart entry "quilvpn.desktop" in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, by default ~/.config/autostart). Enabled when it is an
// Application entry whose Exec starts this program (by its path, or by its file name as found on
// the PATH), not switched off by "Hidden=true" or "X-GNOME-Autostart-enabled=false". An entry
// that cannot be read or parsed counts as not enabled, with a warning: it is the user's file,
// and the app must start whatever it holds. It reads the entry; it never writes one.
class XdgLaunchAtLogin final : public LaunchAtLogin {
public:
    static constexpr auto kEntryName = "quilvpn.desktop";
    // No real entry comes near this; anything longer is not read.
    static constexpr qint64 kMostEntryBytes = 64 * 1024;

    // `configHome` is the user's configuration folder; `program` the running program's path.
    XdgLaunchAtLogin(QString configHome, QString program);
    // The running program, with the configuration folder of the process's environment.
    static std::shared_ptr<XdgLaunchAtLogin> forThisUser();

    QCoro::Task<bool> isEnabled() override;

    const QString& entryPath() const { return m_entryPath; }

private:
    bool read() const;

    QString m_entryPath;
    QString m_program;
};

inline const Provider<std::shared_ptr<LaunchAtLogin>> launchAtLoginProvider{
    "launchAtLoginProvider", [](CellRef) -> std::shared_ptr<LaunchAtLogin> { return XdgLaunchAtLogin::forThisUser(); }};

}  // namespace quil
