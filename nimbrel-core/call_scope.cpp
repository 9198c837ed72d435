/*
 * Judges calls, start commands and option documents against fixed allow-lists when the scope holds
 * a session profile, and lets everything pass when it holds none. Whether m_sessionProfile is set
 * is thus the whole difference between the two roles; a factory function decides it and each
 * admits method tests it first. Options take the longest path: their nesting is bounded, the text
 * is parsed, and checkDocument walks the result, giving checkLevel the member list of each level.
 * The first broken rule ends a check, and its text comes back as the error.
 */
#include "nimbrel-core/call_scope.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include <nlohmann/json.hpp>

#include "nimbrel-core/option_store.h"
#include "nimbrel-core/text_codec.h"

namespace nimbrel {
namespace {

using nlohmann::ordered_json;
using Members = std::span<const std::string_view>;
using namespace std::string_view_literals;

// The calls the app makes of a worker: the hello of its channel, the option replay and changes,
// Start and Stop, and the status, log and statistics streams.
constexpr std::array kWorkerCalls{"SayHello"sv,
                                  "Start"sv,
                                  "Stop"sv,
                                  "ChangeNimbrelSettings"sv,
                                  "CoreInfoListener"sv,
                                  "LogListener"sv,
                                  "GetSystemInfoStream"sv};

// The app's option document, level by level: it sends exactly these members. Any other may
// mean a file or a program to a core, so the worker's core takes none.
constexpr std::array kDocumentMembers{"region"sv,
                                      "balancer-strategy"sv,
                                      "block-ads"sv,
                                      "use-xray-core-when-possible"sv,
                                      "execute-config-as-is"sv,
                                      "log-level"sv,
                                      "resolve-destination"sv,
                                      "ipv6-mode"sv,
                                      "remote-dns-address"sv,
                                      "remote-dns-domain-strategy"sv,
                                      "direct-dns-address"sv,
                                      "direct-dns-domain-strategy"sv,
                                      "mixed-port"sv,
                                      "tproxy-port"sv,
                                      "direct-port"sv,
                                      "redirect-port"sv,
                                      "tun-implementation"sv,
                                      "mtu"sv,
                                      "strict-route"sv,
                                      "connection-test-url"sv,
                                      "url-test-interval"sv,
                                      "enable-clash-api"sv,
                                      "clash-api-port"sv,
                                      "enable-tun"sv,
                                      "set-system-proxy"sv,
                                      "bypass-lan"sv,
                                      "allow-connection-from-lan"sv,
                                      "enable-fake-dns"sv,
                                      "independent-dns-cache"sv,
                                      "rules"sv,
                                      "tls-tricks"sv,
                                      "warp"sv,
                                      "warp2"sv};
// A member the app starts to send must be added to the list of its level, or the worker's core
// refuses the whole document and not just that member.
constexpr std::array kTlsTricksMembers{"enable-fragment"sv, "fragment-size"sv,  "fragment-sleep"sv,
                                       "mixed-sni-case"sv,  "enable-padding"sv, "padding-size"sv};
// Used for both warp and warp2, so a member added here is accepted in either.
constexpr std::array kWarpMembers{"enable"sv,      "mode"sv,        "wireguard-config"sv,
                                  "license-key"sv, "account-id"sv,  "access-token"sv,
                                  "clean-ip"sv,    "clean-port"sv,  "noise"sv,
                                  "noise-size"sv,  "noise-delay"sv, "noise-mode"sv};
// Of these, rule-set-url must also pass the web address check.
constexpr std::array kRuleMembers{"rule-set-url"sv, "domains"sv, "ip"sv,      "port"sv,
                                  "protocol"sv,     "network"sv, "outbound"sv};

// The members that name something the core fetches. The app's settings hold only web addresses
// there (its URL check); any other scheme, or none, would name a file.
constexpr std::array kWebAddressMembers{"connection-test-url"sv, "rule-set-url"sv};
// Kept in lower case because isWebAddress lowers the text before comparing; an entry with a
// capital would never match.
constexpr std::array kWebSchemes{"http://"sv, "https://"sv, "ftp://"sv};

using Verdict = std::expected<void, std::string>;

Verdict refused(std::string_view call, std::string_view reason) {
    return std::unexpected(std::string(call) + " refused: " + std::string(reason));
}

// Failures at every level of the document carry the same call name, and the reason alone tells
// them apart.
Verdict optionsRefused(std::string_view reason) {
    return refused("ChangeNimbrelSettings", reason);
}

// Nothing, or a web address. An empty text names nothing.
bool isWebAddress(const ordered_json& value) {
    if (value.is_null())
        return true;
    if (!value.is_string())
        return false;
    std::string text(TextCodec::trim(value.get_ref<const std::string&>()));
    if (text.empty())
        return true;
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char of a non-ASCII byte can be.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::ranges::any_of(kWebSchemes,
                               [&](std::string_view scheme) { return text.starts_with(scheme); });
}

// One level of the document: an object of known members, its web addresses web addresses.
Verdict checkLevel(const ordered_json& level, Members members, std::string_view name) {
    if (!level.is_object())
        return optionsRefused(std::string(name) + " is not an object");
    for (const auto& [key, value] : level.items()) {
        // Looks one level deep only: an object under a known key is not entered here, so a new
        // member that holds an object needs its own step in checkDocument.
        const auto known = std::ranges::find(members, key);
        // The unknown key is the caller's text and stays out of the message; *known below is a
        // constant of this file and can be named.
        if (known == members.end())
            return optionsRefused("a member the app's option document does not have");
        if (std::ranges::find(kWebAddressMembers, *known) != kWebAddressMembers.end() &&
            !isWebAddress(value)) {
            return optionsRefused(std::string(*known) + " is not a web address");
        }
    }
    return {};
}

// The top level goes first, which also proves that the document is an object before its members
// are looked up. An absent member is passed over, but one present as null is refused, since null
// is neither an object nor a list.
Verdict checkDocument(const ordered_json& document) {
    if (auto top = checkLevel(document, kDocumentMembers, "the document"); !top)
        return top;
    if (const auto tricks = document.find("tls-tricks"); tricks != document.end()) {
        if (auto checked = checkLevel(*tricks, kTlsTricksMembers, "tls-tricks"); !checked)
            return checked;
    }
    for (const char* warp : {"warp", "warp2"}) {
        if (const auto found = document.find(warp); found != document.end()) {
            if (auto checked = checkLevel(*found, kWarpMembers, warp); !checked)
                return checked;
        }
    }
    if (const auto rules = document.find("rules"); rules != document.end()) {
        if (!rules->is_array())
            return optionsRefused("rules is not a list");
        // An empty list passes, and one bad rule refuses the whole document.
        for (const auto& rule : *rules) {
            if (auto checked = checkLevel(rule, kRuleMembers, "a rule"); !checked)
                return checked;
        }
    }
    return {};
}

}  // namespace

CallScope CallScope::inApp() {
    return CallScope(std::nullopt);
}

// Stores the path as text: a folder /run/s1 gives /run/s1/profile.json.
CallScope CallScope::worker(const std::filesystem::path& sessionFolder) {
    return CallScope((sessionFolder / "profile.json").string());
}

std::expected<void, std::string> CallScope::admitsCall(std::string_view method) const {
    if (!m_sessionProfile || std::ranges::find(kWorkerCalls, method) != kWorkerCalls.end())
        return {};
    return refused(method, "the worker's core answers only the calls the app makes of it");
}

std::expected<void, std::string> CallScope::admitsStart(const StartCommand& command) const {
    if (!m_sessionProfile)
        return {};
    // Refused even beside the right path, so the outcome does not depend on which of the two a
    // start would prefer.
    if (!command.configContent.empty())
        return refused("Start", "the worker's core runs no configuration given inline");
    // Compares text and does not resolve paths: with /run/s1/profile.json stored,
    // /run/s1/./profile.json is refused although it names the same file.
    if (command.configPath != *m_sessionProfile)
        return refused("Start", "the worker's core runs only the session's profile");
    return {};
}

std::expected<void, std::string> CallScope::admitsOptions(std::string_view json) const {
    if (!m_sessionProfile)
        return {};
    // Bounded before parsing, as the store bounds what it parses.
    if (TextCodec::jsonNesting(json) > OptionStore::kDeepest)
        return optionsRefused("the options are nested too deeply");
    // The last argument turns parse exceptions off, so malformed or empty text gives a discarded
    // value, which has to be caught before the document is used.
    const auto document = ordered_json::parse(json, nullptr, false);
    if (document.is_discarded())
        return optionsRefused("the options are not JSON");
    // Valid JSON that is no object, such as [] or 5, gets this far and is refused by the check of
    // the top level.
    return checkDocument(document);
}

}  // namespace nimbrel
