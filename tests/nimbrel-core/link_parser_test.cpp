/*
 * Feeds share links to LinkParser::parse and checks the outbound JSON or the error it gives back.
 * Two tables drive two parameterised tests: golden links with their exact expected JSON, and bad
 * links that must fail without repeating their secret. A new case needs a table entry and no new
 * code. The tables together pin the defaults, the percent-decoding and the combinations that are
 * turned down.
 */
#include "nimbrel-core/link_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel {
namespace {

using nlohmann::ordered_json;

struct GoldenLink {
    // Becomes part of the test's name, so it has to be unique in its table and made of letters,
    // digits or underscores.
    const char* name;
    // Values are percent-decoded: the path "%2Fws%3Fed%3D2048" becomes "/ws?ed=2048" and the
    // fragment "Edge%20WS" the tag "Edge WS". Without a fragment the tag is the outbound type, so
    // an hy2 link gets "hysteria2". An IPv6 host loses its brackets, and a UUID keeps its letter
    // case.
    const char* link;
    // The defaults show here. A vless link that names no security gets TLS, and security=none
    // leaves the tls object out. Without sni the server name is the host. Hysteria2 gets alpn
    // ["h3"] unless the link lists its own, split at commas. "insecure" stays false even when the
    // link says insecure=1.
    const char* outbound;
};

class LinkParserGoldenTest : public testing::TestWithParam<GoldenLink> {};

TEST_P(LinkParserGoldenTest, WritesTheExpectedOutbound) {
    const auto parsed = LinkParser::parse(GetParam().link);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // Both sides are dumped, which evens out the whitespace of the expected text. ordered_json
    // keeps keys in insertion order, so the order of the keys counts as well.
    EXPECT_EQ(parsed->dump(), ordered_json::parse(GetParam().outbound).dump());
}

// Shadowsocks appears in two forms because its user info may be plain "method:password" or that
// same text in base64. The xhttp entry gives neither path nor mode and so shows their defaults,
// "/" and "auto".
const GoldenLink kGoldenLinks[] = {
    {"VlessWebSocket",
     "vless://6c1f2a3b-1234-4abc-9def-0123456789ab@edge.example.net:443"
     "?type=ws&security=tls&sni=front.example.net&path=%2Fws%3Fed%3D2048&host=cdn.example.net"
     "&fp=chrome#Edge%20WS",
     R"({"type":"vless","tag":"Edge WS","server":"edge.example.net","server_port":443,
         "uuid":"6c1f2a3b-1234-4abc-9def-0123456789ab",
         "tls":{"enabled":true,"server_name":"front.example.net","insecure":false,
                "utls":{"enabled":true,"fingerprint":"chrome"}},
         "transport":{"type":"ws","path":"/ws?ed=2048","headers":{"Host":"cdn.example.net"}}})"},
    {"VlessXhttpDefaults",
     "vless://6c1f2a3b-1234-4abc-9def-0123456789ab@api.example.net:443?type=xhttp&security=tls",
     R"({"type":"vless","tag":"vless","server":"api.example.net","server_port":443,
         "uuid":"6c1f2a3b-1234-4abc-9def-0123456789ab",
         "tls":{"enabled":true,"server_name":"api.example.net","insecure":false},
         "transport":{"type":"xhttp","path":"/","mode":"auto"}})"},
    {"VlessRealityVision",
     "vless://6C1F2A3B-1234-4ABC-9DEF-0123456789AB@[2001:db8::1]:8443?security=reality"
     "&pbk=PUBKEY&sid=ab12&sni=www.example.com&flow=xtls-rprx-vision&fp=firefox&type=tcp",
     R"({"type":"vless","tag":"vless","server":"2001:db8::1","server_port":8443,
         "uuid":"6C1F2A3B-1234-4ABC-9DEF-0123456789AB","flow":"xtls-rprx-vision",
         "tls":{"enabled":true,"server_name":"www.example.com","insecure":false,
                "utls":{"enabled":true,"fingerprint":"firefox"},
                "reality":{"enabled":true,"public_key":"PUBKEY","short_id":"ab12"}}})"},
    {"VlessWithoutSecurityGetsTls",
     "vless://6c1f2a3b-1234-4abc-9def-0123456789ab@h.example.net:443?type=tcp",
     R"({"type":"vless","tag":"vless","server":"h.example.net","server_port":443,
         "uuid":"6c1f2a3b-1234-4abc-9def-0123456789ab",
         "tls":{"enabled":true,"server_name":"h.example.net","insecure":false}})"},
    {"VlessGrpcWithoutTls",
     "vless://6c1f2a3b-1234-4abc-9def-0123456789ab@10.0.0.1:80?security=none&type=grpc"
     "&serviceName=tun",
     R"({"type":"vless","tag":"vless","server":"10.0.0.1","server_port":80,
         "uuid":"6c1f2a3b-1234-4abc-9def-0123456789ab",
         "transport":{"type":"grpc","service_name":"tun"}})"},
    {"Shadowsocks2022Plain",
     "ss://"
     "2022-blake3-aes-256-gcm:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D@ss.example.net:8388"
     "#SS",
     R"({"type":"shadowsocks","tag":"SS","server":"ss.example.net","server_port":8388,
         "method":"2022-blake3-aes-256-gcm",
         "password":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})"},
    {"ShadowsocksBase64UserInfo",
     // base64("aes-256-gcm:secret+pass") without padding, URL-safe alphabet.
     "ss://YWVzLTI1Ni1nY206c2VjcmV0K3Bhc3M@1.2.3.4:443",
     R"({"type":"shadowsocks","tag":"shadowsocks","server":"1.2.3.4","server_port":443,
         "method":"aes-256-gcm","password":"secret+pass"})"},
    {"Hysteria2Salamander",
     "hysteria2://pa%24%24word@hy.example.net:443/?obfs=salamander&obfs-password=ob%2Bfs"
     "&sni=hy.example.net#HY",
     R"({"type":"hysteria2","tag":"HY","server":"hy.example.net","server_port":443,
         "password":"pa$$word","obfs":{"type":"salamander","password":"ob+fs"},
         "tls":{"enabled":true,"server_name":"hy.example.net","insecure":false,
                "alpn":["h3"]}})"},
    {"Hy2AliasWithAlpn", "hy2://secret@hy.example.net:9443?alpn=h3,h2&insecure=1",
     R"({"type":"hysteria2","tag":"hysteria2","server":"hy.example.net","server_port":9443,
         "password":"secret",
         "tls":{"enabled":true,"server_name":"hy.example.net","insecure":false,
                "alpn":["h3","h2"]}})"},
    {"TrojanDefaultsToTls", "trojan://p%40ss@tr.example.net:443?type=ws&path=%2Ftr#TR",
     R"({"type":"trojan","tag":"TR","server":"tr.example.net","server_port":443,
         "password":"p@ss",
         "tls":{"enabled":true,"server_name":"tr.example.net","insecure":false},
         "transport":{"type":"ws","path":"/tr"}})"},
};

// The last argument names each instance after its entry, as in
// Links/LinkParserGoldenTest.WritesTheExpectedOutbound/VlessWebSocket, where gtest would otherwise
// use an index.
INSTANTIATE_TEST_SUITE_P(Links, LinkParserGoldenTest, testing::ValuesIn(kGoldenLinks),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadLink {
    const char* name;
    // Where a link carries a credential to protect, it is the word SECRET; the test searches the
    // error for exactly that spelling.
    const char* link;
};

class LinkParserRefusalTest : public testing::TestWithParam<BadLink> {};

TEST_P(LinkParserRefusalTest, AnswersAnErrorThatDoesNotQuoteTheLink) {
    const auto parsed = LinkParser::parse(GetParam().link);
    ASSERT_FALSE(parsed.has_value());
    // An empty error would pass the search below without telling the user anything, so the text
    // must exist first.
    EXPECT_FALSE(parsed.error().empty());
    EXPECT_EQ(parsed.error().find("SECRET"), std::string::npos) << parsed.error();
}

// The cases sit close to valid links. Port 65536 is one above the largest, and "44a" must not be
// read as 44. An escape needs two hex digits, so "%zz" and "%4" both fail. "a%01b" is harmless
// until decoded, so control characters have to be looked for after decoding. Known schemes with
// options the parser does not support, such as headerType=http, an ss plugin or another obfs, are
// refused and not silently dropped.
const BadLink kBadLinks[] = {
    {"Empty", ""},
    {"NotALink", "just some SECRET text"},
    {"UnknownScheme", "vmess://SECRET@h:1"},
    {"NoPort", "trojan://SECRET@host.example"},
    {"PortZero", "trojan://SECRET@host:0"},
    {"PortTooLarge", "trojan://SECRET@host:65536"},
    {"PortNotNumeric", "trojan://SECRET@host:44a"},
    {"EmptyPort", "trojan://SECRET@host:"},
    {"NoHost", "trojan://SECRET@:443"},
    {"BadHostChars", "trojan://SECRET@ho$t:443"},
    {"UnclosedIpv6", "trojan://SECRET@[2001:db8::1:443"},
    {"VlessIdNotUuid", "vless://SECRET@h:443"},
    {"VlessUnknownSecurity", "vless://6c1f2a3b-1234-4abc-9def-0123456789ab@h:443?security=xtls"},
    {"VlessRealityWithoutKey",
     "vless://6c1f2a3b-1234-4abc-9def-0123456789ab@h:443?security=reality"},
    {"VlessUnknownTransport", "vless://6c1f2a3b-1234-4abc-9def-0123456789ab@h:443?type=kcp"},
    {"VlessHttpHeader",
     "vless://6c1f2a3b-1234-4abc-9def-0123456789ab@h:443?type=tcp&headerType=http"},
    {"BadEscape", "trojan://SECRET%zz@h:443"},
    {"TruncatedEscape", "trojan://SECRET%4@h:443"},
    {"EmptyPassword", "trojan://@h:443"},
    {"SsPlugin", "ss://aes-256-gcm:SECRET@h:443?plugin=obfs-local"},
    {"SsUnknownCipher", "ss://rc4-md5:SECRET@h:443"},
    {"Ss2022ShortKey", "ss://2022-blake3-aes-256-gcm:SECRET@h:443"},
    {"SsNotBase64", "ss://SECRET!!@h:443"},
    {"Hy2OtherObfs", "hysteria2://SECRET@h:443?obfs=xor"},
    {"Hy2ObfsWithoutPassword", "hysteria2://SECRET@h:443?obfs=salamander"},
    {"Hy2WithoutTls", "hysteria2://SECRET@h:443?security=none"},
    {"ControlCharacter", "trojan://SECRET@h:443?sni=a%01b"},
    {"SpaceInside", "trojan://SECRET@h:443 ?sni=x"},
};

// The prefix "Links" may be used twice because the fixture's name is part of the full test name.
INSTANTIATE_TEST_SUITE_P(Links, LinkParserRefusalTest, testing::ValuesIn(kBadLinks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbrel
