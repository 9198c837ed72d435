/*
 * Evaluates golden cases for the link rules: a case is a JSON object with a kind and an input, and
 * the answer is the same object with `expected` computed by the current code. `outcome` picks the
 * parser by kind, and the Json functions flatten what it returns into plain values. Keys keep the
 * order in which they are written here, so reordering them changes the text of the output. An
 * AppError becomes part of the expected value, while other exceptions pass through to the caller.
 */
#include "tests/support/link_rules_golden.h"

#include "app/core/error/app_error.h"
#include "app/quil/data/external_subscription.h"
#include "app/quil/data/service_link_rules.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/vpn_mode.h"
#include "app/utils/link_uri.h"
#include "app/utils/text_codec.h"

#include <QString>

namespace quil::test {

namespace {

using Json = nlohmann::ordered_json;

std::string text(const QString& value) {
    return value.toStdString();
}

QString qtext(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}

// Keeps absent and empty apart: no value gives null, an empty string gives "".
Json optionalText(const std::optional<QString>& value) {
    return value ? Json(text(*value)) : Json(nullptr);
}

Json modeJson(const VpnMode& mode) {
    // Starts as an array, so a mode without transports gives [] and not null.
    Json transports = Json::array();
    for (const auto& alternative : mode.transports()) {
        // Made an array by name, because nlohmann's brace form can read pairs that start with a
        // string as object members.
        transports.push_back(Json::array({text(alternative.id), text(alternative.uri)}));
    }
    return Json{{"id", text(mode.id())},
                {"name", text(mode.name())},
                {"uri", text(mode.uri())},
                {"technical", mode.technical()},
                {"description", optionalText(mode.storedDescription())},
                {"transports", transports},
                {"transportId", optionalText(mode.transportId())},
                {"fingerprint", text(mode.configurationFingerprint())}};
}

Json linkJson(const QString& input) {
    const auto link = LinkUri::parse(input);
    // Text that is no link is an ordinary result for this kind, so it is recorded here and not
    // thrown as in `requireLink`.
    if (!link) {
        return Json{{"error", "not a link"}};
    }
    // Stays null when `queryItems` answers nothing, and is [] when it answers an empty list. Pairs
    // in an array keep their order and repeated keys, which an object would lose.
    Json items = nullptr;
    if (const auto decoded = link->queryItems()) {
        items = Json::array();
        for (const auto& [key, value] : *decoded) {
            items.push_back(Json::array({text(key), text(value)}));
        }
    }
    return Json{{"scheme", text(link->scheme)},
                {"hasAuthority", link->hasAuthority},
                {"userInfo", text(link->userInfo)},
                {"userInfoWritten", link->userInfoWritten},
                {"host", text(link->host)},
                {"port", link->port ? Json(*link->port) : Json(nullptr)},
                {"portWritten", link->portWritten},
                {"path", text(link->path)},
                {"query", optionalText(link->query)},
                {"fragment", optionalText(link->fragment)},
                {"items", items},
                {"repeated", link->hasRepeatedQueryKey()},
                {"decodedUserInfo", optionalText(link->decodedUserInfo())},
                {"decodedFragment", optionalText(link->decodedFragment())},
                {"text", text(link->toString())}};
}

Json codecJson(const QString& input) {
    // Decoded bytes need not be valid UTF-8, which JSON text requires, so they are written as hex:
    // the bytes FF 00 become "ff00".
    const auto base64 = decodeBase64Lenient(input);
    return Json{{"percentDecode", optionalText(percentDecode(input))},
                {"formEncode", text(formEncode(input))},
                {"encodeUriComponent", text(encodeUriComponent(input))},
                {"base64", base64 ? Json(base64->toHex().toStdString()) : Json(nullptr)},
                {"controlCharacter", hasControlCharacter(input)}};
}

LinkUri requireLink(const QString& input) {
    const auto link = LinkUri::parse(input);
    if (!link) {
        throw FormatException(QStringLiteral("<not a link>"));
    }
    return *link;
}

Json outcome(const Json& item) {
    // `at` throws nlohmann's own exception for a missing field, so an incomplete case stops the
    // evaluation and is not recorded as a result.
    const std::string kind = item.at("kind").get<std::string>();
    const QString input = qtext(item.at("input"));
    if (kind == "link") {
        return linkJson(input);
    }
    if (kind == "codec") {
        return codecJson(input);
    }
    if (kind == "vless") {
        ServiceLinkRules::Markers markers;
        // Optional in a case; without it the markers hold no transports. Each entry is an array
        // read by position, 0 then 1.
        if (item.contains("transports")) {
            for (const auto& entry : item.at("transports")) {
                markers.transports.push_back({qtext(entry.at(0)), qtext(entry.at(1))});
            }
        }
        return modeJson(ServiceLinkRules::parseVlessServiceLink(input, 1, markers));
    }
    if (kind == "ss2022") {
        return modeJson(ServiceLinkRules::parseShadowsocks2022(requireLink(input), std::nullopt, std::nullopt));
    }
    if (kind == "transport") {
        return Json{{"uri", text(ServiceLinkRules::parseVelmorTransport(qtext(item.at("id")), requireLink(input)))}};
    }
    if (kind == "external") {
        // Normalizing runs first, so a link it refuses gives an error alone, without a mode.
        Json out{{"uri", text(normalizeExternalLink(input).toString())}};
        const auto modes = parseExternalLinks({input}, false, qtext(item.at("namespace")));
        out["mode"] = modeJson(modes.at(0));
        return out;
    }
    if (kind == "body") {
        const auto snapshot = parseSubscription(appApiProfileUrl(), input);
        Json modes = Json::array();
        for (const auto& mode : snapshot.modes) {
            modes.push_back(modeJson(mode));
        }
        Json external = Json::array();
        for (const auto& mode : snapshot.externalModes) {
            external.push_back(modeJson(mode));
        }
        // The body is read back from the snapshot, not copied from the input, so a change made
        // while parsing shows in the result.
        return Json{{"modes", modes},
                    {"externalModes", external},
                    {"presentation", snapshot.presentation ? Json(text(snapshot.presentation->text())) : Json(nullptr)},
                    {"body", text(snapshot.body())}};
    }
    // Not an AppError, so a misspelt kind reaches the caller and cannot end up as an expected
    // error.
    throw std::invalid_argument("unknown golden case kind " + kind);
}

}  // namespace

nlohmann::ordered_json evaluateLinkCase(const nlohmann::ordered_json& item) {
    // Starting from a copy keeps the case's other fields. An `expected` already there is replaced
    // at its place; a new one goes to the end.
    Json out = item;
    try {
        out["expected"] = outcome(item);
    } catch (const AppError& e) {
        // Holds the error's kind and message in one string, so rewording a message changes the
        // golden result too.
        out["expected"] = Json{{"error", std::string(e.kindName()) + ": " + text(e.message())}};
    }
    return out;
}

}  // namespace quil::test
