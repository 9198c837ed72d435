#pragma once

#include "host/home_network_gateway.h"
#include "host/native_channel_handler.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace quil {
class NativeEndpoint;
}

namespace quil::host {

// The native side of "local.tarsen.quilvpn/home-network": recognises the service's own router by
// the default gateway and numbers each stay behind it as a visit, for the app's home-network
// reminder.
//
// A network is recognised when the hardware address of the IPv4 default gateway is one of the
// router addresses listed in the text file kRoutersFile of the handler's folder (one address a
// line, '#' starts a comment; no file or no line: nothing is recognised). The user writes that
// file; the handler only reads it, on each look at the network. The reminder's switch is the
// 0600 JSON file kSettingsFile ({"enabled": bool}), written whole through AtomicFile.
//
// The network is looked at on each "state" true, "claim" and "disconnect". A visit gets a fresh
// random id when a recognised router becomes the gateway and ends when it stops being it.
// - "state" (bool foreground): recorded; true answers {"enabled", "visit", "currentVisit"}, where
//   "visit" is the current visit while the reminder is on and the visit not yet claimed; false
//   answers null.
// - "claim" (visit id): true once per current visit.
// - "disconnect" (visit id): false unless it names the current visit; else the app's own answer to
//   this channel's "disconnect" (false when the app cannot answer).
// - "connection" (bool): recorded. "authorize": true; reading the tables needs no permission.
// - "setEnabled" (bool): true once the file is written, false when it cannot be.
// Arguments of the wrong type are the PlatformException "INVALID_ARGS".
class HomeNetworkHandler final : public NativeChannelHandler {
public:
    static constexpr auto kSettingsFile = "home-network.json";
    static constexpr auto kRoutersFile = "home-network-routers";
    // A router list longer than this is not one a person wrote.
    static constexpr std::uintmax_t kMostRoutersBytes = 64 * 1024;

    using VisitIds = std::function<QString()>;

    // Files live in `folder` ("native" in the app's support folder). `visitIds` makes the ids
    // (random UUIDs by default).
    HomeNetworkHandler(NativeEndpoint& endpoint, std::filesystem::path folder,
                       std::shared_ptr<GatewayReader> gateway, VisitIds visitIds = {});

    QString channel() const override;
    QCoro::Task<nlohmann::ordered_json> handle(MethodCall call) override;

    // What the app last said: whether it is in the foreground, and whether the VPN is connected.
    bool foreground() const { return m_foreground; }
    std::optional<bool> connected() const { return m_connected; }
    // The visit under way at the last look, if any.
    const std::optional<QString>& currentVisit() const { return m_visit; }

    // Router addresses in a list file's text: lower-cased, lines that are no hardware address
    // ignored.
    static std::set<std::string> routersIn(std::string_view text);

private:
    void lookAtNetwork();
    std::set<std::string> routers() const;
    bool enabled() const;
    bool setEnabled(bool enabled);
    QCoro::Task<bool> askAppToDisconnect();

    NativeEndpoint* m_endpoint;
    std::filesystem::path m_folder;
    std::shared_ptr<GatewayReader> m_gateway;
    VisitIds m_visitIds;

    bool m_foreground = true;
    std::optional<bool> m_connected;
    std::optional<std::string> m_router;  // the recognised router of the current visit
    std::optional<QString> m_visit;
    bool m_claimed = false;
};

}  // namespace quil::host
