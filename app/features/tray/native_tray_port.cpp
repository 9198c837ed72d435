/*
 * Publishes the tray in steps that each wait for the one before: the marked entries go over the
 * method channel, then the tooltip and the menu go to the platform. The menu is remembered only at
 * the end, for looking up clicked ids later.
 */
#include "app/features/tray/native_tray_port.h"

#include "app/core/platform/method_channel.h"
#include "app/quil/data/native_public_ip_source.h"
#include "app/quil/domain/public_ip_controller.h"

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

NativeTrayPort::NativeTrayPort(std::shared_ptr<PublicIpController> addresses, TrayPlatform& platform,
                               BinaryMessenger& messenger, Scheduler& scheduler)
    : m_addresses(std::move(addresses)), m_platform(platform), m_messenger(messenger), m_scheduler(scheduler) {}

QCoro::Task<void> NativeTrayPort::initialize() {
    QString icon = QString::fromLatin1(kIconPath);
    co_await m_platform.setIcon(std::move(icon));
}

// Indexes the entries by key, so of two entries with the same key the later one wins. Entries
// without a key, or with another key, are left out, and submenus are not searched.
Json NativeTrayPort::menuMap(const TrayMenu& menu, bool emphasized) const {
    Json map = Json::object();
    for (const TrayMenuItem& item : menu) {
        if (!item.key) {
            continue;
        }
        const QString& key = *item.key;
        if (key.startsWith(QStringLiteral("ip:"))) {
            // Every "ip:" key other than "ip:vpn" takes its time from the direct address.
            const PublicIpValue& value =
                key == QStringLiteral("ip:vpn") ? m_addresses->vpnValue() : m_addresses->directValue();
            // Stays null until the address has been read; afterwards it is the read time plus
            // kCopyableFor, in milliseconds since the clock's epoch.
            Json expires = nullptr;
            if (const auto& readAt = value.readAt()) {
                expires = std::chrono::duration_cast<std::chrono::milliseconds>((*readAt + PublicIpController::kCopyableFor).time_since_epoch())
                              .count();
            }
            map[key.toStdString()] = Json{{"id", item.id},
                                          {"label", item.label.toStdString()},
                                          {"enabled", !item.disabled},
                                          {"expires", expires}};
        } else if (key == QStringLiteral("status") || key == QStringLiteral("current")) {
            map[key.toStdString()] = Json{{"id", item.id}, {"label", item.label.toStdString()}, {"emphasized", emphasized}};
        }
    }
    return map;
}

QCoro::Task<void> NativeTrayPort::update(TrayMenu menu, QString toolTip, bool emphasized) {
    const MethodChannel channel(QString::fromLatin1(NativePublicIpSource::kChannel), m_messenger, m_scheduler);
    Json map = menuMap(menu, emphasized);
    QString method = QStringLiteral("menu");
    co_await channel.invoke(std::move(method), std::move(map));
    co_await m_platform.setToolTip(std::move(toolTip));
    // A copy is handed over because the menu itself is still needed below.
    TrayMenu shown = menu;
    co_await m_platform.setContextMenu(std::move(shown));
    // Reached only when no step threw, so after a failed update lastMenu still gives the earlier
    // menu.
    m_lastMenu = std::move(menu);
}

QCoro::Task<void> NativeTrayPort::openMenu() {
    co_await m_platform.popUpContextMenu();
}

}  // namespace quil
