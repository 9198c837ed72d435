#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbrel {

class ShareLink;

// Turns one share link (VLESS over TCP, WebSocket, gRPC or XHTTP; Shadowsocks; Hysteria2;
// Trojan) into one core outbound. Every field that decides where and how the connection
// goes is taken from the link as written, never defaulted to something weaker: TLS is
// always verified, and anything the core cannot honour (an unknown transport or security,
// a plugin) is refused instead of dropped.
class LinkParser {
public:
    [[nodiscard]] static std::expected<nlohmann::ordered_json, std::string> parse(
        std::string_view text);

private:
    using Outbound = std::expected<nlohmann::ordered_json, std::string>;
    static Outbound vless(const ShareLink& link);
    static Outbound trojan(const ShareLink& link);
    static Outbound shadowsocks(const ShareLink& link);
    static Outbound hysteria2(const ShareLink& link);
};

}  // namespace nimbrel
