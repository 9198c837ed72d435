/*
 * Splits a share link into scheme, name, user info, host, port and parameters. The scheme is cut
 * off first, then the `#` name, then the `?` query, and what is left up to the first `/` is the
 * authority. The order matters: a `?` after the `#` belongs to the name, and an `@` in the query
 * must not be taken for the end of the user info. A malformed part ends the parse with an error,
 * except the name, which is merely dropped.
 */
#include "nimbrel-core/share_link.h"

#include <algorithm>
#include <cctype>

#include "nimbrel-core/text_codec.h"

namespace nimbrel {
namespace {

constexpr std::size_t kLongestLink = 16 * 1024;

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool isHostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool isIpv6Char(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

std::expected<int, std::string> parsePort(std::string_view text) {
    // At most five digits keeps the sum below small: 99999 fits an int and then fails the range
    // check. Leading zeros are allowed, so `00443` gives 443.
    if (text.empty() || text.size() > 5 ||
        !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected("the link's port is not a number");
    }
    int port = 0;
    for (char c : text)
        port = port * 10 + (c - '0');
    if (port < 1 || port > 65535)
        return std::unexpected("the link's port is out of range");
    return port;
}

}  // namespace

std::expected<ShareLink, std::string> ShareLink::parse(std::string_view text) {
    text = TextCodec::trim(text);
    if (text.size() > kLongestLink)
        return std::unexpected("the link is too long");
    // Tests the text as written, so a space encoded as `%20` gets through and is decoded later.
    if (!TextCodec::isCleanUtf8(text) || text.find_first_of(" \t\r\n") != std::string_view::npos) {
        return std::unexpected("the link holds spaces or control characters");
    }
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
        return std::unexpected("the text is not a link");
    }
    ShareLink link;
    link.m_scheme = lower(text.substr(0, schemeEnd));
    if (!std::ranges::all_of(link.m_scheme, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        return std::unexpected("the link's scheme is malformed");
    }
    std::string_view rest = text.substr(schemeEnd + 3);

    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        link.m_name = TextCodec::percentDecode(rest.substr(hash + 1)).value_or("");
        if (!TextCodec::isCleanUtf8(link.m_name))
            link.m_name.clear();
        rest = rest.substr(0, hash);
    }
    std::string_view query;
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    // A path after the host is ignored. Without a slash, find gives npos and substr takes
    // everything.
    const std::string_view authority = rest.substr(0, rest.find('/'));

    std::string_view hostPort = authority;
    // Splitting at the last `@` lets the user info hold one itself: `a@b@host` gives `a@b` and
    // `host`. The user info is stored without percent-decoding.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        link.m_userInfo = std::string(authority.substr(0, at));
        hostPort = authority.substr(at + 1);
    }

    std::string_view portText;
    // Brackets keep an IPv6 address's colons apart from the port's: `[::1]:443` gives `::1` and
    // `443`.
    if (hostPort.starts_with('[')) {
        const auto close = hostPort.find(']');
        if (close == std::string_view::npos)
            return std::unexpected("the link's host is malformed");
        const auto inner = hostPort.substr(1, close - 1);
        if (inner.empty() || !std::ranges::all_of(inner, isIpv6Char)) {
            return std::unexpected("the link's host is malformed");
        }
        link.m_host = std::string(inner);
        const auto after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return std::unexpected("the link's host is malformed");
            portText = after.substr(1);
            if (portText.empty())
                return std::unexpected("the link's port is not a number");
        }
    } else {
        const auto colon = hostPort.rfind(':');
        const auto host = hostPort.substr(0, colon);
        // A colon is no host character, so an IPv6 address without brackets fails: `::1` splits
        // into the host `:` and the port `1`.
        if (host.empty() || !std::ranges::all_of(host, isHostChar)) {
            return std::unexpected("the link's host is malformed");
        }
        link.m_host = lower(host);
        if (colon != std::string_view::npos) {
            portText = hostPort.substr(colon + 1);
            if (portText.empty())
                return std::unexpected("the link's port is not a number");
        }
    }
    // Empty here means that the link had no port, since a bare trailing colon was refused above;
    // `m_port` then keeps its initial value.
    if (!portText.empty()) {
        auto port = parsePort(portText);
        if (!port)
            return std::unexpected(port.error());
        link.m_port = *port;
    }

    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty())
            continue;
        const auto equals = pair.find('=');
        // Splitting comes before decoding, so `%26` and `%3D` end up as plain characters inside a
        // key or value. A key without `=` gets an empty value.
        auto key = TextCodec::percentDecode(pair.substr(0, equals));
        auto value = TextCodec::percentDecode(
            equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1));
        if (!key || !value || !TextCodec::isCleanUtf8(*value)) {
            return std::unexpected("the link's parameters are malformed");
        }
        link.m_params.emplace_back(std::move(*key), std::move(*value));
    }
    return link;
}

// When a key is repeated the first one wins, and keys are matched with their case.
std::optional<std::string> ShareLink::param(std::string_view key) const {
    const auto found =
        std::ranges::find_if(m_params, [&](const auto& pair) { return pair.first == key; });
    if (found == m_params.end())
        return std::nullopt;
    return found->second;
}

// The fallback stands in only for a missing key; a parameter given as `key=` answers an empty
// string.
std::string ShareLink::paramOr(std::string_view key, std::string_view fallback) const {
    return param(key).value_or(std::string(fallback));
}

}  // namespace nimbrel
