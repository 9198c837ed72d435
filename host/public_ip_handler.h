#pragma once

#include "app/core/time/clock.h"
#include "app/quil/data/native_public_ip_source.h"
#include "host/native_channel_handler.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace quil {
class HttpClient;
}

namespace quil::host {

// The native side of "local.tarsen.quilvpn/public-ip" ("direct" and "cancel"; "menu" belongs to
// the tray). Here the stand-in core's mixed port forwards straight out, so the address read
// through the tunnel and the direct one agree, and the stand-in service's echo answers a loopback
// caller with a documentation address, which the app accepts as public.
//
// "direct" {"id"} asks the IP echo over a connection of its own (no proxy; the settings' extra
// authority trusted) and answers the trimmed text, or null on any failure: the app validates it.
// "cancel" with an id closes that lookup at once (its "direct" then answers null); an unknown id
// is fine. Both answer BAD_ARGUMENTS for a missing or non-text id.
class PublicIpHandler final : public NativeChannelHandler {
public:
    static constexpr Duration kConnectLimit = std::chrono::seconds(3);
    static constexpr Duration kTotalLimit = std::chrono::seconds(6);

    // Read at each lookup: the settings are installed after the handlers.
    using ReachFunction = std::function<NativePublicIpSource::Reach()>;

    explicit PublicIpHandler(ReachFunction reach = NativePublicIpSource::Reach::outsideHosts,
                             Clock& clock = SystemClock::instance(), Scheduler& scheduler = SystemClock::instance());

    QString channel() const override { return QString::fromLatin1(NativePublicIpSource::kChannel); }
    QCoro::Task<nlohmann::ordered_json> handle(MethodCall call) override;

private:
    QCoro::Task<nlohmann::ordered_json> lookUp(QString id);

    ReachFunction m_reach;
    Clock& m_clock;
    Scheduler& m_scheduler;
    // The client of each lookup in flight, by the app's id.
    std::map<QString, std::shared_ptr<HttpClient>> m_lookups;
};

}  // namespace quil::host
