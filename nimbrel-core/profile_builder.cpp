/*
 * Turns configuration text into a checked profile. Text starting with `{` is parsed as JSON and
 * anything else as share links; both routes meet in `check`, which copies just the outbound and
 * endpoint lists into a new object. The result must then pass ProfilePolicy and a size limit on
 * its serialized form. The first error ends the build and travels back as the unexpected side of
 * the result.
 */
#include "nimbrel-core/profile_builder.h"

#include <algorithm>
#include <array>
#include <set>

#include "nimbrel-core/link_parser.h"
#include "nimbrel-core/profile_policy.h"
#include "nimbrel-core/text_codec.h"

namespace nimbrel {
namespace {

using nlohmann::ordered_json;

// These types need a `server` and a `server_port`; the group and plain types below are accepted
// without them.
constexpr std::array kServerTypes{std::string_view{"vless"},       std::string_view{"trojan"},
                                  std::string_view{"shadowsocks"}, std::string_view{"hysteria2"},
                                  std::string_view{"vmess"},       std::string_view{"tuic"}};
constexpr std::array kGroupTypes{std::string_view{"balancer"}, std::string_view{"selector"},
                                 std::string_view{"urltest"}};
constexpr std::array kPlainTypes{std::string_view{"direct"}, std::string_view{"block"},
                                 std::string_view{"dns"}};
constexpr std::array kEndpointTypes{std::string_view{"awg"}, std::string_view{"wireguard"}};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::ranges::find(list, value) != list.end();
}

// A missing key and a value of another type both give an empty string, so callers treat the two
// alike.
std::string text(const ordered_json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

std::expected<void, std::string> checkLeaf(const ordered_json& item, bool endpoint) {
    const auto type = text(item, "type");
    if (endpoint) {
        if (!oneOf(kEndpointTypes, type))
            return std::unexpected("an endpoint's type is unknown");
        return {};
    }
    if (oneOf(kGroupTypes, type) || oneOf(kPlainTypes, type))
        return {};
    if (!oneOf(kServerTypes, type))
        return std::unexpected("an outbound's type is unknown");
    if (text(item, "server").empty())
        return std::unexpected("an outbound has no server");
    const auto port = item.find("server_port");
    // A port written as a string is refused. Reading it as long long keeps a large number from
    // wrapping into range: 4294967739 would become 443 in 32 bits.
    if (port == item.end() || !port->is_number_integer() || port->get<long long>() < 1 ||
        port->get<long long>() > 65535) {
        return std::unexpected("an outbound's server port is invalid");
    }
    return {};
}

// Needs the complete tag set, so that an item may refer to one that stands later in its list or in
// the other section.
std::expected<void, std::string> checkReferences(const ordered_json& item,
                                                 const std::set<std::string>& tags) {
    const auto tag = text(item, "tag");
    // A detour that is present but not a string reads as empty, and since `check` lets no empty
    // tag into the set, it is refused as well.
    if (item.contains("detour")) {
        const auto detour = text(item, "detour");
        if (detour == tag || !tags.contains(detour)) {
            return std::unexpected("an outbound's detour does not exist");
        }
    }
    if (!oneOf(kGroupTypes, text(item, "type")))
        return {};
    const auto members = item.find("outbounds");
    if (members == item.end() || !members->is_array() || members->empty()) {
        return std::unexpected("a group outbound has no members");
    }
    for (const auto& member : *members) {
        if (!member.is_string() || member.get<std::string>() == tag ||
            !tags.contains(member.get<std::string>())) {
            return std::unexpected("a group outbound names a member that does not exist");
        }
    }
    return {};
}

// Tags come from link names, which repeat freely; the core needs them unique.
std::string uniqueTag(const std::string& wanted, std::set<std::string>& taken) {
    // The first `A` keeps its name, the second becomes `A 2` and the third `A 3`. A later link
    // that is itself named `A 2` then becomes `A 2 2`.
    std::string tag = wanted;
    for (int n = 2; taken.contains(tag); ++n)
        tag = wanted + " " + std::to_string(n);
    taken.insert(tag);
    return tag;
}

}  // namespace

std::expected<ordered_json, std::string> ProfileBuilder::build(std::string_view input) {
    if (input.size() > kLargestProfile)
        return std::unexpected("the configuration is too large");
    const auto trimmed = TextCodec::trim(input);
    if (trimmed.empty())
        return std::unexpected("the configuration is empty");
    auto profile = trimmed.front() == '{' ? fromDocument(trimmed) : fromLinks(trimmed);
    if (!profile)
        return profile;
    auto checked = check(*profile);
    if (!checked)
        return checked;
    // Comes after `check`, so a top-level `log` section in the input does no harm: it was not
    // copied. The same key inside an outbound still gets the profile refused.
    if (!ProfilePolicy::admits(*checked)) {
        return std::unexpected("the configuration holds settings the tunnel does not accept");
    }
    // Measured again because links can grow when they become JSON, so input under the limit may
    // still give a profile over it.
    if (checked->dump().size() > kLargestProfile) {
        return std::unexpected("the configuration is too large");
    }
    return checked;
}

std::expected<ordered_json, std::string> ProfileBuilder::check(const ordered_json& document) {
    if (!document.is_object())
        return std::unexpected("the configuration is not a JSON object");
    ordered_json profile = ordered_json::object();
    // Shared by both sections, so an endpoint cannot reuse an outbound's tag.
    std::set<std::string> tags;
    for (const char* section : {"outbounds", "endpoints"}) {
        const auto found = document.find(section);
        if (found == document.end() || found->is_null())
            continue;
        if (!found->is_array())
            return std::unexpected(std::string(section) + " is not a list");
        for (const auto& item : *found) {
            if (!item.is_object())
                return std::unexpected("an outbound is not an object");
            auto leaf = checkLeaf(item, std::string_view(section) == "endpoints");
            if (!leaf)
                return std::unexpected(leaf.error());
            const auto tag = text(item, "tag");
            if (tag.empty() || !tags.insert(tag).second) {
                return std::unexpected("outbound tags are missing or repeated");
            }
        }
        // An empty list is left out of the profile. The second pass therefore asks `contains`
        // first, as indexing a missing key would insert a null member.
        if (!found->empty())
            profile[section] = *found;
    }
    if (tags.empty())
        return std::unexpected("the configuration has no outbounds");
    for (const char* section : {"outbounds", "endpoints"}) {
        if (!profile.contains(section))
            continue;
        for (const auto& item : profile[section]) {
            if (auto references = checkReferences(item, tags); !references) {
                return std::unexpected(references.error());
            }
        }
    }
    return profile;
}

std::expected<ordered_json, std::string> ProfileBuilder::fromLinks(std::string_view input) {
    std::string decoded;
    if (input.find("://") == std::string_view::npos) {
        // Subscription bodies are often one base64 block of link lines.
        std::string compact;
        // Encoders often wrap base64 over several lines, so line breaks are dropped before
        // decoding.
        for (char c : input) {
            if (c != '\n' && c != '\r')
                compact.push_back(c);
        }
        auto plain = TextCodec::base64Decode(compact);
        if (!plain || !TextCodec::isCleanUtf8(*plain) || plain->find("://") == std::string::npos) {
            return std::unexpected("the configuration is neither JSON nor links");
        }
        // `input` is only a view, so the decoded text moves into a variable that outlives the loop
        // below.
        decoded = std::move(*plain);
        input = decoded;
    }
    ordered_json outbounds = ordered_json::array();
    std::set<std::string> tags;
    // Blank lines and `#` lines count too. The number refers to the trimmed text, or to the
    // decoded text when the body was base64.
    int lineNumber = 0;
    while (!input.empty()) {
        ++lineNumber;
        const auto end = input.find('\n');
        const auto line = TextCodec::trim(input.substr(0, end));
        // On the last line `end` is npos: substr above took all that was left, and the empty view
        // set here ends the loop.
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
        if (line.empty() || line.starts_with('#'))
            continue;
        auto outbound = LinkParser::parse(line);
        if (!outbound) {
            return std::unexpected("line " + std::to_string(lineNumber) + ": " + outbound.error());
        }
        (*outbound)["tag"] = uniqueTag((*outbound)["tag"].get<std::string>(), tags);
        outbounds.push_back(std::move(*outbound));
    }
    if (outbounds.empty())
        return std::unexpected("the configuration has no links");
    return ordered_json{{"outbounds", std::move(outbounds)}};
}

std::expected<ordered_json, std::string> ProfileBuilder::fromDocument(std::string_view input) {
    // Measured on the raw text, so input nested too deeply is turned away before the parser builds
    // anything from it.
    if (TextCodec::jsonNesting(input) > ProfilePolicy::kDeepest + 1) {
        return std::unexpected("the configuration is nested too deeply");
    }
    // The last argument turns exceptions off; a syntax error gives a discarded value instead,
    // which is tested next.
    auto document = ordered_json::parse(input, nullptr, false);
    if (document.is_discarded())
        return std::unexpected("the configuration is not valid JSON");
    return document;
}

}  // namespace nimbrel
