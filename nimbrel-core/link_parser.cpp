/*
 * Turns the text of a share link into a JSON outbound, or into an error text that says why the
 * link was refused. LinkParser::parse splits the text into a ShareLink and picks a protocol
 * function by its scheme. That function checks the port and the credentials first, then builds the
 * common fields with head and adds its own, with tlsBlock and addSecurityAndTransport supplying
 * the shared parts. No state is kept between calls, and a half-built object is dropped when a
 * later step fails, so a caller gets a complete outbound or an error.
 */
#include "nimbrel-core/link_parser.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "nimbrel-core/share_link.h"
#include "nimbrel-core/text_codec.h"

namespace nimbrel {
namespace {

using nlohmann::ordered_json;
using Outbound = std::expected<ordered_json, std::string>;

// The search is linear, so the order is free. Adding a name that starts with "2022-" also puts it
// under isShadowsocks2022Password, which expects a 32-byte key from every such method except the
// aes-128 one.
constexpr std::array kShadowsocksMethods{std::string_view{"2022-blake3-aes-128-gcm"},
                                         std::string_view{"2022-blake3-aes-256-gcm"},
                                         std::string_view{"2022-blake3-chacha20-poly1305"},
                                         std::string_view{"aes-128-gcm"},
                                         std::string_view{"aes-256-gcm"},
                                         std::string_view{"chacha20-ietf-poly1305"},
                                         std::string_view{"xchacha20-ietf-poly1305"}};

// Accepts the 8-4-4-4-12 text form with hex digits in either case. The version and variant digits
// are not looked at.
bool isUuid(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The groups of 8, 4, 4 and 4 digits put the dashes at 8, 8+1+4 = 13, 18 and 23; the other
        // 32 positions must hold hex digits.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters because std::isxdigit is undefined for negative values, which a plain
        // char can hold for bytes above 127.
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// Writes the fields shared by the four protocols. The port is copied unchecked, so callers make
// sure that the link has one before they use the result.
ordered_json head(std::string_view type, const ShareLink& link) {
    ordered_json out = ordered_json::object();
    out["type"] = type;
    // The tag is not made unique here: two unnamed Trojan links both come out tagged "trojan".
    out["tag"] = link.name().empty() ? std::string(type) : link.name();
    out["server"] = link.host();
    out["server_port"] = link.port();
    return out;
}

std::expected<void, std::string> requirePort(const ShareLink& link) {
    if (!link.hasPort())
        return std::unexpected("the link has no port");
    return {};
}

// Callers get a non-empty credential text or an error. The UTF-8 check runs on the decoded bytes
// because an escape can produce what the raw link does not show: "%FF" is plain ASCII in the link
// but decodes to a byte that UTF-8 does not allow.
std::expected<std::string, std::string> decodedUserInfo(const ShareLink& link) {
    auto decoded = TextCodec::percentDecode(link.rawUserInfo());
    if (!decoded || !TextCodec::isCleanUtf8(*decoded)) {
        return std::unexpected("the link's credentials are malformed");
    }
    if (decoded->empty())
        return std::unexpected("the link has no credentials");
    return *decoded;
}

// Empty items are skipped, so "h2,,http/1.1" gives two entries, and an empty text gives an empty
// list.
std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto item = TextCodec::trim(text.substr(0, comma));
        if (!item.empty())
            out.emplace_back(item);
        if (comma == std::string_view::npos)
            break;
        // After a trailing comma nothing is left, and the loop condition ends the loop: "h2,"
        // gives just "h2".
        text = text.substr(comma + 1);
    }
    return out;
}

// The TLS block of VLESS, Trojan and Hysteria2. Certificate checks are never switched off:
// a link asking for an insecure connection still gets a verified one.
std::expected<ordered_json, std::string> tlsBlock(const ShareLink& link,
                                                  std::string_view security) {
    ordered_json tls = ordered_json::object();
    tls["enabled"] = true;
    // An empty sni counts like a missing one; both fall back to the host the link connects to.
    tls["server_name"] = link.paramOr("sni", "").empty() ? link.host() : link.paramOr("sni", "");
    tls["insecure"] = false;
    // The key is left out when the list is empty. hysteria2 relies on that absence to put in its
    // own default.
    if (const auto alpn = splitList(link.paramOr("alpn", "")); !alpn.empty())
        tls["alpn"] = alpn;
    if (const auto fp = link.paramOr("fp", ""); !fp.empty()) {
        tls["utls"] = ordered_json{{"enabled", true}, {"fingerprint", fp}};
    }
    // The public key is required and the short id is optional. This branch is the one place where
    // tlsBlock can fail.
    if (security == "reality") {
        const auto publicKey = link.paramOr("pbk", "");
        if (publicKey.empty())
            return std::unexpected("the Reality link has no public key");
        ordered_json reality{{"enabled", true}, {"public_key", publicKey}};
        if (const auto shortId = link.paramOr("sid", ""); !shortId.empty()) {
            reality["short_id"] = shortId;
        }
        tls["reality"] = std::move(reality);
    }
    return tls;
}

// VLESS and Trojan share their security and transport parameters.
std::expected<void, std::string> addSecurityAndTransport(ordered_json& out, const ShareLink& link,
                                                         std::string_view defaultSecurity) {
    // Only the exact value "none" leaves the outbound without a tls object; a value that is
    // neither "none", "tls" nor "reality" is refused.
    const auto security = link.paramOr("security", defaultSecurity);
    if (security != "none") {
        if (security != "tls" && security != "reality") {
            return std::unexpected("the link's security is not supported");
        }
        auto tls = tlsBlock(link, security);
        if (!tls)
            return std::unexpected(tls.error());
        out["tls"] = std::move(*tls);
    }

    // A link without a type is plain TCP, which is expressed by having no transport object at all.
    const auto type = link.paramOr("type", "tcp");
    const auto path = link.paramOr("path", "");
    const auto host = link.paramOr("host", "");
    if (type == "tcp") {
        // A TCP header type changes what goes over the wire, so a link that asks for one is
        // refused instead of being turned into bare TCP.
        if (const auto header = link.paramOr("headerType", "none"); header != "none") {
            return std::unexpected("the link's TCP header type is not supported");
        }
        return {};
    }
    ordered_json transport = ordered_json::object();
    // The type is stored before it is checked, which is harmless: transport is local and reaches
    // out only after a known branch has run.
    transport["type"] = type;
    if (type == "ws") {
        // The same host parameter ends up in different places: as a Host header for ws, as a field
        // of its own for xhttp, and nowhere for grpc.
        transport["path"] = path.empty() ? "/" : path;
        if (!host.empty())
            transport["headers"] = ordered_json{{"Host", host}};
    } else if (type == "grpc") {
        if (const auto service = link.paramOr("serviceName", ""); !service.empty()) {
            transport["service_name"] = service;
        }
    } else if (type == "xhttp") {
        transport["path"] = path.empty() ? "/" : path;
        if (!host.empty())
            transport["host"] = host;
        transport["mode"] = link.paramOr("mode", "").empty() ? "auto" : link.paramOr("mode", "");
    } else {
        return std::unexpected("the link's transport is not supported");
    }
    out["transport"] = std::move(transport);
    return {};
}

// A Shadowsocks 2022 password is one or more base64 keys joined by colons, each as long as
// the cipher's key; anything else would make the core fail at connect time instead of now.
bool isShadowsocks2022Password(std::string_view method, std::string_view password) {
    // Holds only for methods with the "2022-" prefix, which the caller checks first. In padded
    // base64 a 16-byte key takes 24 characters and a 32-byte key takes 44.
    const std::size_t keyLength = method == "2022-blake3-aes-128-gcm" ? 16 : 32;
    while (true) {
        // Without a colon, find gives npos and substr(0, npos) takes the rest, so the last or only
        // key is checked before the loop returns true.
        const auto colon = password.find(':');
        const auto key = TextCodec::base64Decode(password.substr(0, colon));
        if (!key || key->size() != keyLength)
            return false;
        if (colon == std::string_view::npos)
            return true;
        password = password.substr(colon + 1);
    }
}

}  // namespace

// An error from ShareLink is passed on unchanged. Schemes are compared as exact text, and "hy2" is
// the short form of "hysteria2".
std::expected<ordered_json, std::string> LinkParser::parse(std::string_view text) {
    auto link = ShareLink::parse(text);
    if (!link)
        return std::unexpected(link.error());
    const auto& scheme = link->scheme();
    if (scheme == "vless")
        return vless(*link);
    if (scheme == "trojan")
        return trojan(*link);
    if (scheme == "ss")
        return shadowsocks(*link);
    if (scheme == "hysteria2" || scheme == "hy2")
        return hysteria2(*link);
    return std::unexpected("the link's protocol is not supported");
}

Outbound LinkParser::vless(const ShareLink& link) {
    if (auto port = requirePort(link); !port)
        return std::unexpected(port.error());
    // The id is checked and stored without percent-decoding: a UUID has no character that needs
    // escaping, and an id with a '%' in it fails the check.
    if (!isUuid(link.rawUserInfo()))
        return std::unexpected("the VLESS link's id is not a UUID");
    ordered_json out = head("vless", link);
    out["uuid"] = link.rawUserInfo();
    if (const auto flow = link.paramOr("flow", ""); !flow.empty()) {
        if (flow != "xtls-rprx-vision")
            return std::unexpected("the VLESS flow is not supported");
        out["flow"] = flow;
    }
    if (const auto encryption = link.paramOr("encryption", "none"); encryption != "none") {
        return std::unexpected("the VLESS encryption is not supported");
    }
    // Without a security parameter the link gets TLS: a missing parameter must never turn
    // into a plain-text connection.
    if (auto added = addSecurityAndTransport(out, link, "tls"); !added) {
        return std::unexpected(added.error());
    }
    return out;
}

// Differs from vless in its credential: a password is free text and may contain escaped
// characters, so it is decoded before it is stored.
Outbound LinkParser::trojan(const ShareLink& link) {
    if (auto port = requirePort(link); !port)
        return std::unexpected(port.error());
    auto password = decodedUserInfo(link);
    if (!password)
        return std::unexpected(password.error());
    ordered_json out = head("trojan", link);
    out["password"] = *password;
    if (auto added = addSecurityAndTransport(out, link, "tls"); !added) {
        return std::unexpected(added.error());
    }
    return out;
}

Outbound LinkParser::shadowsocks(const ShareLink& link) {
    if (auto port = requirePort(link); !port)
        return std::unexpected(port.error());
    if (link.param("plugin"))
        return std::unexpected("Shadowsocks plugins are not supported");
    auto userInfo = decodedUserInfo(link);
    if (!userInfo)
        return std::unexpected(userInfo.error());
    // SIP002: "method:password" percent-encoded (the 2022 ciphers), or base64 of it.
    std::string credentials = *userInfo;
    // A colon is not part of the base64 alphabet, so its presence shows that the text is already
    // "method:password". Without one, the text has to be the base64 form and is decoded before the
    // split below.
    if (credentials.find(':') == std::string::npos) {
        auto decoded = TextCodec::base64Decode(credentials);
        if (!decoded || !TextCodec::isCleanUtf8(*decoded)) {
            return std::unexpected("the Shadowsocks credentials are malformed");
        }
        credentials = std::move(*decoded);
    }
    const auto colon = credentials.find(':');
    // Both halves must be non-empty. ":pw" has its colon at 0, and "aes-128-gcm:" has it at 11
    // with a size of 12, so both are refused.
    if (colon == std::string::npos || colon == 0 || colon + 1 == credentials.size()) {
        return std::unexpected("the Shadowsocks credentials are malformed");
    }
    const std::string method = credentials.substr(0, colon);
    // The split is at the first colon, so further colons stay in the password. The multi-key 2022
    // form depends on this.
    const std::string password = credentials.substr(colon + 1);
    if (std::ranges::find(kShadowsocksMethods, method) == kShadowsocksMethods.end()) {
        return std::unexpected("the Shadowsocks cipher is not supported");
    }
    // Runs after the cipher list check, so the method is one of the three 2022 names here and the
    // key length chosen for it is right.
    if (method.starts_with("2022-") && !isShadowsocks2022Password(method, password)) {
        return std::unexpected("the Shadowsocks 2022 key does not fit its cipher");
    }
    ordered_json out = head("shadowsocks", link);
    out["method"] = method;
    out["password"] = password;
    return out;
}

Outbound LinkParser::hysteria2(const ShareLink& link) {
    auto password = decodedUserInfo(link);
    if (!password)
        return std::unexpected(password.error());
    if (!link.hasPort())
        return std::unexpected("the link has no port");
    // Reality is refused here as well, so tlsBlock can be called with a fixed "tls" below.
    if (link.paramOr("security", "tls") != "tls") {
        return std::unexpected("Hysteria2 needs TLS");
    }
    ordered_json out = head("hysteria2", link);
    out["password"] = *password;
    if (const auto obfs = link.paramOr("obfs", ""); !obfs.empty()) {
        if (obfs != "salamander")
            return std::unexpected("the Hysteria2 obfuscation is not supported");
        const auto obfsPassword = link.paramOr("obfs-password", "");
        if (obfsPassword.empty())
            return std::unexpected("the Hysteria2 obfuscation has no password");
        out["obfs"] = ordered_json{{"type", "salamander"}, {"password", obfsPassword}};
    }
    auto tls = tlsBlock(link, "tls");
    if (!tls)
        return std::unexpected(tls.error());
    // Hysteria2 runs over QUIC and presents itself as HTTP/3, hence "h3". A list given by the link
    // takes precedence.
    if (!tls->contains("alpn"))
        (*tls)["alpn"] = ordered_json::array({"h3"});
    out["tls"] = std::move(*tls);
    return out;
}

}  // namespace nimbrel
