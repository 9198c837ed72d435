#pragma once

#include "app/singbox/model/singbox_config_enums.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <cstddef>
#include <optional>

namespace quil {

// One routing rule of the core option document. Every text may be absent.
struct SingboxRule {
    std::optional<QString> ruleSetUrl;
    std::optional<QString> domains;
    std::optional<QString> ip;
    std::optional<QString> port;
    std::optional<QString> protocol;
    RuleNetwork network = RuleNetwork::tcpAndUdp;
    RuleOutbound outbound = RuleOutbound::proxy;

    // All seven keys, absent texts as null.
    nlohmann::ordered_json toJson() const;
    // Every key is optional; throws FormatException for a mistyped value or unknown wire value.
    static SingboxRule fromJson(const nlohmann::ordered_json& json);
    QString toString() const;

    friend bool operator==(const SingboxRule&, const SingboxRule&) = default;
};

}  // namespace quil

template <>
struct std::hash<quil::SingboxRule> {
    std::size_t operator()(const quil::SingboxRule& rule) const noexcept;
};
