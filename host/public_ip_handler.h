#pragma once

#include "app/core/time/clock.h"
#include "app/quil/data/native_public_ip_source.h"
#include "host/native_channel_handler.h"
#include "host/tray_item_marks.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace quil {
class HttpClient;
}

namespace quil::host {

// The native side of "local.tarsen.quilvpn/public-ip". Here the stand-in core's mixed port
// forwards straight out, so the address read through the tunnel and the direct one agree, and the
// stand-in service's echo answers a loopback caller with a documentation address, which the app
// accepts as public.
//
// "direct" {"id"} asks the IP echo over a connection of its own (no proxy; the settings' extra
// authority trusted) and answers the trimmed text, or null on any failure: the app validates it.
// "cancel" with an id closes that lookup at once (its "direct" then answers null); an unknown id
// is fine. Both answer BAD_ARGUMENTS for a missing or non-text id.
//
// "menu" {key: {...}} is the tray's latest state of its address and status entries. The handler
// keeps it until the next, marks "status" and "current" bold while "emphasized", and greys each
// "ip:" entry from its "expires" (ms since the epoch) on, by native id on the program's tray.
// Without a tray it only answers. A map that is not one answers BAD_ARGUMENTS.
class PublicIpHandler final : public NativeChannelHandler {
public:
    static constexpr Duration kConnectLimit = std::chrono::seconds(3);
    static constexpr Duration kTotalLimit = std::chrono::seconds(6);

    // Read at each lookup: the settings are installed after the handlers.
    using ReachFunction = std::function<NativePublicIpSource::Reach()>;

    // The program's tray, asked at each "menu": null without one.
    using MarksFunction = std::function<TrayItemMarks*()>;

    explicit PublicIpHandler(ReachFunction reach = NativePublicIpSource::Reach::outsideHosts,
                             Clock& clock = SystemClock::instance(), Scheduler& scheduler = SystemClock::instance(),
                             MarksFunction marks = installedTrayItemMarks);

    QString channel() const override { return QString::fromLatin1(NativePublicIpSource::kChannel); }
    QCoro::Task<nlohmann::ordered_json> handle(MethodCall call) override;

    // The latest "menu" map; null before the first.
    const nlohmann::ordered_json& menu() const { return m_menu; }

private:
    QCoro::Task<nlohmann::ordered_json> lookUp(QString id);
    void takeMenu(nlohmann::ordered_json menu);
    // Marks the entries as the latest map says at this moment, and waits for the next expiry.
    void markMenu();

    ReachFunction m_reach;
    Clock& m_clock;
    Scheduler& m_scheduler;
    MarksFunction m_marks;
    // The client of each lookup in flight, by the app's id.
    std::map<QString, std::shared_ptr<HttpClient>> m_lookups;
    nlohmann::ordered_json m_menu;
    Timer m_expiry;
};

}  // namespace quil::host
