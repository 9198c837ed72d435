/*
 * Loads the token key from its file, or creates and saves one when none is stored, and derives
 * values for separate purposes from it with HMAC-SHA-256.
 */
#include "service/token_key.h"

#include "service/private_files.h"
#include "service/service_codec.h"

namespace quil::service {

namespace {
constexpr std::size_t kKeyBytes = 32;
}

std::expected<TokenKey, std::string> TokenKey::loadOrCreate(const std::filesystem::path& folder) {
    const auto path = folder / "token.key";
    auto stored = private_files::read(path, private_files::Access::privateOnly);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (stored->has_value()) {
        // A key of the wrong length is an error and is not replaced, because a new key would
        // change every derived value.
        if ((*stored)->size() != kKeyBytes) {
            return std::unexpected(path.string() + ": not a token key");
        }
        return TokenKey(std::move(**stored));
    }
    std::string key = codec::randomBytes(kKeyBytes);
    // Saved before it is returned, so no value is derived from a key that failed to be written.
    if (auto written = private_files::write(path, key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        !written) {
        return std::unexpected(written.error());
    }
    return TokenKey(std::move(key));
}

std::string TokenKey::derive(std::string_view purpose, std::string_view subject) const {
    // The purpose cannot contain the separator, so ("a", "b\0c") and ("a\0b", "c") never meet.
    std::string message(purpose);
    message.push_back('\0');
    message.append(subject);
    return codec::hmacSha256(m_key, message);
}

}  // namespace quil::service
