/*
 * Converts the TLS tricks block to and from JSON, and to log text and a hash. The three ranges go
 * through a shared converter on the way out and the reader's range call on the way in, while the
 * switches are plain booleans.
 */
#include "app/singbox/model/singbox_tls_tricks.h"

#include "app/singbox/model/option_hash.h"
#include "app/singbox/model/option_json_reader.h"
#include "app/singbox/model/option_text.h"

namespace quil {

nlohmann::ordered_json SingboxTlsTricks::toJson() const {
    // An ordered object keeps keys in the order they are first assigned, so moving a line below
    // changes the document written.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["enable-fragment"] = enableFragment;
    json["fragment-size"] = OptionalRangeJsonConverter::toJson(fragmentSize);
    json["fragment-sleep"] = OptionalRangeJsonConverter::toJson(fragmentSleep);
    json["mixed-sni-case"] = mixedSniCase;
    json["enable-padding"] = enablePadding;
    json["padding-size"] = OptionalRangeJsonConverter::toJson(paddingSize);
    return json;
}

SingboxTlsTricks SingboxTlsTricks::fromJson(const nlohmann::ordered_json& json) {
    const OptionJsonReader in(json, QStringLiteral("tls-tricks"));
    // Designated initializers must follow the order the struct declares its members, so a new
    // member goes at the same place in both.
    return {
        .enableFragment = in.boolean("enable-fragment"),
        .fragmentSize = in.range("fragment-size"),
        .fragmentSleep = in.range("fragment-sleep"),
        .mixedSniCase = in.boolean("mixed-sni-case"),
        .enablePadding = in.boolean("enable-padding"),
        .paddingSize = in.range("padding-size"),
    };
}

QString SingboxTlsTricks::toString() const {
    return OptionText("SingboxTlsTricks")
        .add("enableFragment", enableFragment)
        .add("fragmentSize", fragmentSize)
        .add("fragmentSleep", fragmentSleep)
        .add("mixedSniCase", mixedSniCase)
        .add("enablePadding", enablePadding)
        .add("paddingSize", paddingSize)
        .toString();
}

}  // namespace quil

// Takes in the six fields equality compares; equal blocks must hash alike, so nothing outside that
// comparison may be added.
std::size_t std::hash<quil::SingboxTlsTricks>::operator()(
    const quil::SingboxTlsTricks& t) const noexcept {
    return quil::OptionHash()
        .add(t.enableFragment, t.fragmentSize, t.fragmentSleep, t.mixedSniCase, t.enablePadding,
             t.paddingSize)
        .value();
}
