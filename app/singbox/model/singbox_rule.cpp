/*
 * Converts one routing rule to and from its JSON object, and to log text and a hash. The JSON keys
 * are hyphenated names spelled out in both directions, so a renamed key has to change in toJson
 * and fromJson together. Network and outbound travel as wire names, not as numbers.
 */
#include "app/singbox/model/singbox_rule.h"

#include "app/singbox/model/option_hash.h"
#include "app/singbox/model/option_json_reader.h"
#include "app/singbox/model/option_text.h"

namespace quil {

namespace {

// Both branches name the JSON type because text and null have no common type of their own. A
// present but empty text is written as "", so it stays distinct from an absent one.
nlohmann::ordered_json optionalJson(const std::optional<QString>& text) {
    return text ? nlohmann::ordered_json(text->toStdString()) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json SingboxRule::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["rule-set-url"] = optionalJson(ruleSetUrl);
    json["domains"] = optionalJson(domains);
    json["ip"] = optionalJson(ip);
    json["port"] = optionalJson(port);
    json["protocol"] = optionalJson(protocol);
    json["network"] = enumWire(network).toStdString();
    json["outbound"] = enumWire(outbound).toStdString();
    return json;
}

SingboxRule SingboxRule::fromJson(const nlohmann::ordered_json& json) {
    const OptionJsonReader in(json, QStringLiteral("rule"));
    // The two fallbacks repeat the member defaults in the struct; change them in both places.
    return {
        .ruleSetUrl = in.optionalText("rule-set-url"),
        .domains = in.optionalText("domains"),
        .ip = in.optionalText("ip"),
        .port = in.optionalText("port"),
        .protocol = in.optionalText("protocol"),
        .network = in.optionalEnumeration("network", RuleNetwork::tcpAndUdp),
        .outbound = in.optionalEnumeration("outbound", RuleOutbound::proxy),
    };
}

QString SingboxRule::toString() const {
    return OptionText("SingboxRule")
        .add("ruleSetUrl", ruleSetUrl)
        .add("domains", domains)
        .add("ip", ip)
        .add("port", port)
        .add("protocol", protocol)
        .add("network", network)
        .add("outbound", outbound)
        .toString();
}

}  // namespace quil

// Covers the same fields as the defaulted equality. A field left out would still give equal rules
// equal hashes, but rules differing in that field alone would collide.
std::size_t std::hash<quil::SingboxRule>::operator()(const quil::SingboxRule& r) const noexcept {
    return quil::OptionHash()
        .add(r.ruleSetUrl, r.domains, r.ip, r.port, r.protocol, r.network, r.outbound)
        .value();
}
