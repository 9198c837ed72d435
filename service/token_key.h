#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quil::service {

// The one secret from which every token the service hands out is derived: grants, invitation
// tokens, app-API and subscription-link tokens, Telegram proxy secrets and the per-user proxy
// credentials are HMACs of this key over a purpose and the owner's id. The store therefore keeps
// no token at all; a token is checked by deriving it again. Kept as "token.key" (0600).
class TokenKey {
public:
    [[nodiscard]] static std::expected<TokenKey, std::string> loadOrCreate(const std::filesystem::path& folder);
    explicit TokenKey(std::string key) : m_key(std::move(key)) {}

    // 32 bytes bound to `purpose` and `subject`; different purposes never share a value.
    std::string derive(std::string_view purpose, std::string_view subject) const;

private:
    std::string m_key;
};

}  // namespace quil::service
