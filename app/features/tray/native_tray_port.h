#pragma once

#include "app/core/platform/binary_messenger.h"
#include "app/core/time/clock.h"
#include "app/features/tray/tray_platform.h"
#include "app/quil/tray/tray_port.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace quil {

class PublicIpController;

// The tray's way to the desktop: the icon, tooltip and menu through the tray platform, and the
// entries that carry the public addresses and the state told to the host's native side first
// ("menu" on the public-ip channel), so that it can mark them by their native ids. Event loop
// only; the platform and messenger must outlive it.
class NativeTrayPort final : public TrayPort {
public:
    static constexpr auto kIconPath = ":/assets/quil/tray.png";

    NativeTrayPort(std::shared_ptr<PublicIpController> addresses, TrayPlatform& platform, BinaryMessenger& messenger,
                   Scheduler& scheduler = SystemClock::instance());

    QCoro::Task<void> initialize() override;
    // The "menu" call, then the tooltip, then the menu; a failed step ends the publication.
    QCoro::Task<void> update(TrayMenu menu, QString toolTip, bool emphasized) override;
    QCoro::Task<void> openMenu() override;

    // The "menu" call's argument for `menu`: its top-level "ip:…", "status" and "current" entries.
    nlohmann::ordered_json menuMap(const TrayMenu& menu, bool emphasized) const;
    // The menu last handed to the platform.
    const TrayMenu& lastMenu() const { return m_lastMenu; }

private:
    std::shared_ptr<PublicIpController> m_addresses;
    TrayPlatform& m_platform;
    BinaryMessenger& m_messenger;
    Scheduler& m_scheduler;
    TrayMenu m_lastMenu;
};

}  // namespace quil
