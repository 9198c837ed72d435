#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel {

// The parts of a share link ("scheme://userinfo@host:port/path?query#name"), split and checked
// but not interpreted. Failure texts never quote the link: it carries credentials.
class ShareLink {
public:
    [[nodiscard]] static std::expected<ShareLink, std::string> parse(std::string_view text);

    const std::string& scheme() const { return m_scheme; }
    // Exactly as written in the link, still percent-encoded.
    const std::string& rawUserInfo() const { return m_userInfo; }
    // Without the brackets of an IPv6 literal.
    const std::string& host() const { return m_host; }
    int port() const { return m_port; }
    bool hasPort() const { return m_port > 0; }
    // The fragment, percent-decoded; empty when the link has none or it does not decode.
    const std::string& name() const { return m_name; }

    // The first value of a query parameter, percent-decoded; nothing when absent.
    [[nodiscard]] std::optional<std::string> param(std::string_view key) const;
    // The parameter, or the empty text when absent.
    [[nodiscard]] std::string paramOr(std::string_view key, std::string_view fallback) const;

private:
    std::string m_scheme;
    std::string m_userInfo;
    std::string m_host;
    int m_port = 0;
    std::string m_name;
    std::vector<std::pair<std::string, std::string>> m_params;
};

}  // namespace nimbrel
