/*
 * Converts one WARP account block to and from JSON, and to log text and a hash. The JSON and the
 * log text differ on purpose: the first carries the account's secrets as they are, the second
 * masks them. A new field has to be added to each of the four functions.
 */
#include "app/singbox/model/singbox_warp_option.h"

#include "app/singbox/model/option_hash.h"
#include "app/singbox/model/option_json_reader.h"
#include "app/singbox/model/option_text.h"

namespace quil {

// The licence key, account id, access token and WireGuard configuration are written in clear, so
// this value must not go to a log; toString is the form for that.
nlohmann::ordered_json SingboxWarpOption::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["enable"] = enable;
    json["mode"] = enumWire(mode).toStdString();
    json["wireguard-config"] = wireguardConfig.toStdString();
    json["license-key"] = licenseKey.toStdString();
    json["account-id"] = accountId.toStdString();
    json["access-token"] = accessToken.toStdString();
    json["clean-ip"] = cleanIp.toStdString();
    json["clean-port"] = cleanPort;
    json["noise"] = OptionalRangeJsonConverter::toJson(noise);
    json["noise-size"] = OptionalRangeJsonConverter::toJson(noiseSize);
    json["noise-delay"] = OptionalRangeJsonConverter::toJson(noiseDelay);
    json["noise-mode"] = noiseMode.toStdString();
    return json;
}

SingboxWarpOption SingboxWarpOption::fromJson(const nlohmann::ordered_json& json) {
    const OptionJsonReader in(json, QStringLiteral("warp"));
    // Members are listed in the struct's declaration order, as designated initializers require.
    return {
        .enable = in.boolean("enable"),
        .mode = in.enumeration<WarpDetourMode>("mode"),
        .wireguardConfig = in.text("wireguard-config"),
        .licenseKey = in.text("license-key"),
        .accountId = in.text("account-id"),
        .accessToken = in.text("access-token"),
        .cleanIp = in.text("clean-ip"),
        .cleanPort = in.integer("clean-port"),
        .noise = in.range("noise"),
        .noiseSize = in.range("noise-size"),
        .noiseDelay = in.range("noise-delay"),
        .noiseMode = in.text("noise-mode"),
    };
}

// A new secret field must go through addSecret; plain add is for values that may appear in a log.
QString SingboxWarpOption::toString() const {
    return OptionText("SingboxWarpOption")
        .add("enable", enable)
        .add("mode", mode)
        .addSecret("wireguardConfig", wireguardConfig)
        .addSecret("licenseKey", licenseKey)
        .addSecret("accountId", accountId)
        .addSecret("accessToken", accessToken)
        .add("cleanIp", cleanIp)
        .add("cleanPort", cleanPort)
        .add("noise", noise)
        .add("noiseSize", noiseSize)
        .add("noiseDelay", noiseDelay)
        .add("noiseMode", noiseMode)
        .toString();
}

}  // namespace quil

std::size_t std::hash<quil::SingboxWarpOption>::operator()(
    const quil::SingboxWarpOption& w) const noexcept {
    // The secrets are hashed too, since equality compares them: two blocks that differ in the
    // access token alone are different options.
    return quil::OptionHash()
        .add(w.enable, w.mode, w.wireguardConfig, w.licenseKey, w.accountId, w.accessToken,
             w.cleanIp, w.cleanPort, w.noise, w.noiseSize, w.noiseDelay, w.noiseMode)
        .value();
}
