/*
 * Gives the console device an identity that survives restarts: the stored one if both its fields
 * have the shape that activation accepts, otherwise a random new one, returned only once it is
 * written.
 */
#include "service/console_device.h"

#include "service/api_reply.h"
#include "service/private_files.h"
#include "service/service_codec.h"

#include <regex>

namespace quil::service::console_device {

namespace {

std::optional<ConsoleIdentity> identityOf(const std::string& text) {
    static const std::regex kId("[a-f0-9]{64}");
    static const std::regex kSecret("[A-Za-z0-9_-]{43}");
    // Broken text parses to a discarded value instead of throwing, and so counts as unusable.
    const Json stored = Json::parse(text, nullptr, false);
    if (!stored.is_object() || !stored.contains("id") || !stored["id"].is_string() || !stored.contains("secret") ||
        !stored["secret"].is_string()) {
        return std::nullopt;
    }
    ConsoleIdentity identity{stored["id"], stored["secret"]};
    if (!std::regex_match(identity.id, kId) || !std::regex_match(identity.secret, kSecret)) {
        return std::nullopt;
    }
    return identity;
}

}  // namespace

std::expected<ConsoleIdentity, std::string> loadOrCreate(const std::filesystem::path& folder) {
    const auto path = folder / kFileName;
    auto stored = private_files::read(path, private_files::Access::privateOnly);
    // A failed read ends here and leaves the file alone; only a missing or unusable one is
    // replaced.
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (stored->has_value()) {
        if (auto identity = identityOf(**stored)) {
            return *identity;
        }
    }
    // 32 random bytes give 64 hex digits or 43 base64url characters, just what identityOf checks.
    // A replaced identity is unknown to the service and needs approval afresh.
    ConsoleIdentity identity{codec::hex(codec::randomBytes(32)), codec::base64Url(codec::randomBytes(32))};
    const Json document{{"id", identity.id}, {"secret", identity.secret}};
    if (auto written = private_files::write(path, document.dump(2) + "\n",
                                            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        !written) {
        return std::unexpected(written.error());
    }
    return identity;
}

}  // namespace quil::service::console_device
