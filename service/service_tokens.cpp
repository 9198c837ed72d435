/*
 * Builds tokens by deriving bytes from the token key over a label and an id, and checks one by
 * building it again from the id it carries. Each check tests length and alphabet first, then calls
 * its building counterpart, so the two halves of a pair must change together. The key is the only
 * state. A passing check proves the form and the derivation but never consults the store, so
 * whether the user or invitation still exists is for the caller to find out.
 */
#include "service/service_tokens.h"

#include "service/service_codec.h"

#include <algorithm>
#include <charconv>

namespace quil::service {

namespace {

bool isBase64Url(std::string_view text) {
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// A decimal of 1 to 9 digits without a leading zero, or "0".
std::optional<long> generationOf(std::string_view text) {
    // Nine digits at most reach 999999999, which fits even a 32-bit long, so the conversion below
    // cannot overflow and its result needs no check. Refusing "07" leaves one spelling for each
    // generation.
    if (text.empty() || text.size() > 9 || (text.size() > 1 && text.front() == '0') ||
        !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

bool isHexId(std::string_view text) {
    return text.size() == 32 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string ServiceTokens::grant(const std::string& userId, long generation) const {
    const std::string head = userId + "." + std::to_string(generation);
    return head + "." + codec::base64Url(m_key.derive("grant", head));
}

std::optional<ServiceTokens::GrantParts> ServiceTokens::checkGrant(std::string_view grant) const {
    const auto firstDot = grant.find('.');
    // Without a first dot this search starts at 0 and finds nothing either; the test below then
    // refuses the grant, since the first dot must stand right after the 32-character id.
    const auto secondDot = grant.find('.', firstDot == std::string_view::npos ? 0 : firstDot + 1);
    if (firstDot != 32 || secondDot == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string userId(grant.substr(0, 32));
    const auto generation = generationOf(grant.substr(33, secondDot - 33));
    const std::string_view signature = grant.substr(secondDot + 1);
    // The signature is 32 bytes in unpadded base64url, hence 43 characters. The whole grant is
    // rebuilt and compared, so a changed id or generation fails as well as a changed signature.
    if (!isHexId(userId) || !generation || signature.size() != 43 || !isBase64Url(signature) ||
        !codec::sameSecret(this->grant(userId, *generation), grant)) {
        return std::nullopt;
    }
    return GrantParts{userId, *generation};
}

std::string ServiceTokens::invitationToken(const std::string& invitationId) const {
    return invitationId + "." + codec::base64Url(m_key.derive("invitation", invitationId));
}

std::optional<std::string> ServiceTokens::checkInvitationToken(std::string_view token) const {
    // 32 id characters, the dot and 43 signature characters make 76; the length test comes first
    // so that index 32 exists.
    if (token.size() != 76 || token[32] != '.') {
        return std::nullopt;
    }
    const std::string id(token.substr(0, 32));
    if (!isHexId(id) || !isBase64Url(token.substr(33)) || !codec::sameSecret(invitationToken(id), token)) {
        return std::nullopt;
    }
    return id;
}

std::string ServiceTokens::appToken(const std::string& userId) const {
    // 24 bytes give exactly 32 base64url characters, which brings the token to 64.
    return userId + codec::base64Url(m_key.derive("app-api", userId).substr(0, 24));
}

std::optional<std::string> ServiceTokens::checkAppToken(std::string_view token) const {
    const std::string userId(token.substr(0, 32));
    if (token.size() != 64 || !isHexId(userId) || !codec::sameSecret(appToken(userId), token)) {
        return std::nullopt;
    }
    return userId;
}

std::string ServiceTokens::linkToken(const std::string& userId) const {
    return userId + codec::base64Url(m_key.derive("subscription-link", userId));
}

std::optional<std::string> ServiceTokens::checkLinkToken(std::string_view token) const {
    const std::string userId(token.substr(0, 32));
    if (token.size() != 75 || !isHexId(userId) || !codec::sameSecret(linkToken(userId), token)) {
        return std::nullopt;
    }
    return userId;
}

std::string ServiceTokens::consoleCode() const {
    const std::string bytes = m_key.derive("console-code", "");
    unsigned long value = 0;
    for (int i = 0; i < 4; ++i) {
        // Joins the first four bytes with the first one highest. A value of 1230042 leaves 42
        // after the modulo and is padded to "0042".
        value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    }
    const std::string digits = std::to_string(value % 10000);
    return std::string(4 - digits.size(), '0') + digits;
}

std::string ServiceTokens::telegramSecret(const std::string& userId, long revision) const {
    return codec::hex(m_key.derive("telegram", userId + "." + std::to_string(revision)).substr(0, 16));
}

}  // namespace quil::service
