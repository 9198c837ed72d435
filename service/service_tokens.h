#pragma once

#include "service/token_key.h"

#include <optional>
#include <string>
#include <string_view>

namespace quil::service {

// The forms of the tokens the service hands out, each derived from the token key (so none is
// stored) and checked by deriving it again:
// - grant: "<user id>.<generation>.<43 base64url>";
// - invitation token: "<invitation id>.<43 base64url>";
// - app-API token: "<user id><32 base64url>" (64 characters);
// - subscription-link token: "<user id><43 base64url>" (75 characters).
class ServiceTokens {
public:
    explicit ServiceTokens(TokenKey key) : m_key(std::move(key)) {}

    struct GrantParts {
        std::string userId;
        long generation;
    };

    std::string grant(const std::string& userId, long generation) const;
    // The parts of a grant whose signature holds; the caller checks the generation is current.
    std::optional<GrantParts> checkGrant(std::string_view grant) const;

    std::string invitationToken(const std::string& invitationId) const;
    std::optional<std::string> checkInvitationToken(std::string_view token) const;

    std::string appToken(const std::string& userId) const;
    std::optional<std::string> checkAppToken(std::string_view token) const;

    std::string linkToken(const std::string& userId) const;
    std::optional<std::string> checkLinkToken(std::string_view token) const;

    // 32 hex digits of the user's Telegram proxy secret for one revision.
    std::string telegramSecret(const std::string& userId, long revision) const;

    // The support console's four-digit code, the same for every device and across restarts.
    std::string consoleCode() const;

    // Key material of a user's proxy credentials: 32 bytes per purpose.
    std::string material(std::string_view purpose, const std::string& userId) const {
        return m_key.derive(purpose, userId);
    }

private:
    TokenKey m_key;
};

// A text of 32 lower-case hex digits: user, invitation, claim and request ids.
bool isHexId(std::string_view text);

}  // namespace quil::service
