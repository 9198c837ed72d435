/*
 * Feeds share links, base64 text and JSON documents to ProfileBuilder::build and checks either the
 * JSON it returns or the fact that it refuses. The result behaves like std::expected: tests assert
 * has_value() before dereferencing, and error() holds the text of a refusal. Accepted profiles are
 * partly passed on to ProfilePolicy::admits, which ties the builder's output to the policy's
 * rules. Refusals sit in a table run by a parameterized test, while the policy's own key, path and
 * depth rules are tested at the end on hand-written JSON.
 */
#include "nimbrel-core/profile_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "nimbrel-core/profile_policy.h"
#include "nimbrel-core/text_codec.h"

namespace nimbrel {
namespace {

using nlohmann::ordered_json;

// Both links end in the fragment "#Same" on purpose, so that a text holding the two of them
// produces a tag collision.
constexpr const char* kVless =
    "vless://6c1f2a3b-1234-4abc-9def-0123456789ab@edge.example.net:443?type=ws&security=tls"
    "&path=%2Fws#Same";
constexpr const char* kHy2 = "hysteria2://secret@hy.example.net:443#Same";

TEST(ProfileBuilderTest, OneLinkBecomesADocumentWithOnlyOutbounds) {
    const auto profile = ProfileBuilder::build(kVless);
    ASSERT_TRUE(profile.has_value()) << profile.error();
    // This counts top-level keys, so "outbounds" must be the sole one; the next check counts the
    // entries inside it.
    ASSERT_EQ(profile->size(), 1u);
    ASSERT_EQ((*profile)["outbounds"].size(), 1u);
    EXPECT_EQ((*profile)["outbounds"][0]["type"], "vless");
    EXPECT_TRUE(ProfilePolicy::admits(*profile));
}

TEST(ProfileBuilderTest, LinkLinesKeepTheirOrderAndGetUniqueTags) {
    // The comment and the blank line must yield no outbound. The first link ends in CRLF and the
    // second in LF, so a carriage return left on the line would turn the first tag into "Same\r"
    // and fail the comparison below.
    const std::string text = std::string("# comment\n\n") + kVless + "\r\n" + kHy2 + "\n";
    const auto profile = ProfileBuilder::build(text);
    ASSERT_TRUE(profile.has_value()) << profile.error();
    const auto& outbounds = (*profile)["outbounds"];
    ASSERT_EQ(outbounds.size(), 2u);
    EXPECT_EQ(outbounds[0]["tag"], "Same");
    // The first holder of a tag keeps it unchanged and the later one gets a numbered suffix.
    EXPECT_EQ(outbounds[1]["tag"], "Same 2");
    EXPECT_EQ(outbounds[1]["type"], "hysteria2");
}

TEST(ProfileBuilderTest, ABase64SubscriptionBodyIsDecoded) {
    const auto body = TextCodec::base64Encode(std::string(kVless) + "\n" + kHy2);
    const auto profile = ProfileBuilder::build(body);
    ASSERT_TRUE(profile.has_value()) << profile.error();
    EXPECT_EQ((*profile)["outbounds"].size(), 2u);
}

TEST(ProfileBuilderTest, ABadLineNamesItsNumberOnly) {
    const auto profile = ProfileBuilder::build(std::string(kVless) + "\ntrojan://TOPSECRET@h\n");
    ASSERT_FALSE(profile.has_value());
    EXPECT_TRUE(profile.error().starts_with("line 2: ")) << profile.error();
    EXPECT_EQ(profile.error().find("TOPSECRET"), std::string::npos);
}

TEST(ProfileBuilderTest, ADocumentKeepsOnlyOutboundsAndEndpoints) {
    // The group "quil" lists "a", an outbound, and "b", an endpoint, so member tags have to be
    // resolved across both arrays. The "route" section also refers to "quil" but is dropped with
    // the other top-level sections.
    const auto profile = ProfileBuilder::build(R"({
        "log": {"level": "debug", "output": "/tmp/x.log"},
        "experimental": {"cache_file": {"path": "/tmp/cache.db"}},
        "route": {"final": "quil"},
        "outbounds": [
            {"type": "balancer", "tag": "quil", "outbounds": ["a", "b"],
             "strategy": "lowest-delay", "interrupt_exist_connections": false},
            {"type": "vless", "tag": "a", "server": "h", "server_port": 443,
             "uuid": "6c1f2a3b-1234-4abc-9def-0123456789ab",
             "transport": {"type": "xhttp", "path": "/x", "mode": "auto"}}],
        "endpoints": [{"type": "awg", "tag": "b", "private_key": "k", "peers": []}]})");
    ASSERT_TRUE(profile.has_value()) << profile.error();
    EXPECT_EQ(profile->dump().find("\"log\""), std::string::npos);
    std::string keys;
    // ordered_json iterates in insertion order, so the joined string checks the order of the keys
    // as well as which ones remain.
    for (const auto& [key, value] : profile->items())
        keys += key + ",";
    EXPECT_EQ(keys, "outbounds,endpoints,");
    EXPECT_TRUE(ProfilePolicy::admits(*profile));
}

struct BadDocument {
    const char* name;
    const char* text;
};

class ProfileBuilderRefusalTest : public testing::TestWithParam<BadDocument> {};

// Only the absence of a value is checked, not the reason. An entry with a second mistake would
// still pass if the rule it is named after stopped working, so keep each new document valid apart
// from one fault.
TEST_P(ProfileBuilderRefusalTest, RefusesTheDocument) {
    EXPECT_FALSE(ProfileBuilder::build(GetParam().text).has_value());
}

// The names become test name suffixes, so they must be unique and hold only letters and digits.
// Entries may be JSON or links: "WsPathWithoutSlash" goes through the link form.
const BadDocument kBadDocuments[] = {
    {"Empty", "  \n"},
    {"NotJson", "{\"outbounds\": ["},
    {"NoOutbounds", R"({"outbounds": []})"},
    {"UnknownType", R"({"outbounds": [{"type": "socks9", "tag": "a"}]})"},
    {"NoServer", R"({"outbounds": [{"type": "vless", "tag": "a", "server_port": 1}]})"},
    {"PortAsText",
     R"({"outbounds": [{"type": "vless", "tag": "a", "server": "h", "server_port": "443"}]})"},
    {"RepeatedTag",
     R"({"outbounds": [{"type": "direct", "tag": "a"}, {"type": "block", "tag": "a"}]})"},
    {"MissingGroupMember",
     R"({"outbounds": [{"type": "balancer", "tag": "g", "outbounds": ["nope"]}]})"},
    {"SelfMember", R"({"outbounds": [{"type": "selector", "tag": "g", "outbounds": ["g"]}]})"},
    {"MissingDetour", R"({"outbounds": [{"type": "direct", "tag": "a", "detour": "z"}]})"},
    {"CertificateFile",
     R"({"outbounds": [{"type": "trojan", "tag": "a", "server": "h", "server_port": 1,
         "tls": {"enabled": true, "certificate_path": "/etc/shadow"}}]})"},
    {"PathOutsideTransport",
     R"({"outbounds": [{"type": "trojan", "tag": "a", "server": "h", "server_port": 1,
         "path": "/x"}]})"},
    {"PluginKey",
     R"({"outbounds": [{"type": "shadowsocks", "tag": "a", "server": "h", "server_port": 1,
         "plugin": "obfs"}]})"},
    {"WsPathWithoutSlash", "trojan://p@h:443?type=ws&path=nope"},
    {"TopLevelArray", "[1, 2]"},
};

INSTANTIATE_TEST_SUITE_P(Documents, ProfileBuilderRefusalTest, testing::ValuesIn(kBadDocuments),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileBuilderTest, DeepNestingIsRefusedBeforeParsing) {
    // The brackets balance, so the refusal cannot be put down to a syntax error.
    const std::string deep =
        "{\"outbounds\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(ProfileBuilder::build(deep).has_value());
}

TEST(ProfilePolicyTest, FollowsTheHelpersRules) {
    struct Case {
        const char* json;
        bool admitted;
    };
    // "path" passes only beside a fitting "type" in the same object: a "ws" in the parent does not
    // count, "WS" does not match, and the value needs its leading slash. Refused key names are
    // matched regardless of case, as "Include", "KEY_FILE" and "File" show, yet "log_level"
    // passes.
    const Case cases[] = {
        {R"({"a": {"type": "ws", "path": "/p"}})", true},
        {R"({"a": {"type": "WS", "path": "/p"}})", false},
        {R"({"a": {"type": "grpc", "path": "/p"}})", false},
        {R"({"type": "ws", "a": {"path": "/p"}})", false},
        {R"({"a": {"type": "xhttp", "path": "p"}})", false},
        {R"({"a": [{"Include": 1}]})", false},
        {R"({"a": {"KEY_FILE": "x"}})", false},
        {R"({"a": {"File": "x"}})", false},
        {R"({"a": {"log_level": "x"}})", true},
        {R"([])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProfilePolicy::admits(ordered_json::parse(c.json)), c.admitted) << c.json;
    }
    // A scalar inside 39 nested arrays sits at depth 40; one more level is refused.
    auto nested = [](int levels) {
        ordered_json value = 1;
        // Each round wraps the value once, so nested(2) gives {"a": [[1]]}. array() is spelled out
        // because plain braces around a single JSON value may copy it instead of wrapping it,
        // depending on the compiler.
        for (int i = 0; i < levels; ++i)
            value = ordered_json::array({value});
        return ordered_json{{"a", value}};
    };
    EXPECT_TRUE(ProfilePolicy::admits(nested(39)));
    EXPECT_FALSE(ProfilePolicy::admits(nested(40)));
}

}  // namespace
}  // namespace nimbrel
