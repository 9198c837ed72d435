#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace quil {

enum class TrayMenuItemType { normal, checkbox, submenu, separator };

// One entry of the tray's context menu as the tray platform shows it. `id` is the native id the
// platform reports back when the entry is chosen; `key` is what the app knows the entry by.
struct TrayMenuItem {
    int id = 0;
    std::optional<QString> key;
    TrayMenuItemType type = TrayMenuItemType::normal;
    QString label;
    std::optional<QString> toolTip;
    bool checked = false;
    bool disabled = false;
    std::vector<TrayMenuItem> submenu;

    // An entry with a fresh provisional id.
    static TrayMenuItem make(std::optional<QString> key, TrayMenuItemType type, QString label);
    // A separator: disabled, without a key, with a fresh provisional id.
    static TrayMenuItem separator();
    // The next provisional id of the process: counts from kFirstId to kLastProvisionalId and
    // then starts again.
    static int nextProvisionalId();

    static constexpr int kFirstId = 1024;
    static constexpr int kLastProvisionalId = 65534;
    static constexpr int kLastId = 65535;

    friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

using TrayMenu = std::vector<TrayMenuItem>;

// The entry with native id `id`, searched depth-first (an entry, then its submenu, then the
// next); null when none has it.
const TrayMenuItem* findTrayMenuItem(const TrayMenu& menu, int id);

}  // namespace quil
