/*
 * Resolves a request's bearer grant to its user record, and decides from the injected clock
 * whether an account's provisioning delay is over.
 */
#include "service/service_context.h"

#include "service/service_store.h"
#include "service/service_tokens.h"

namespace quil::service {

namespace {
constexpr std::chrono::seconds kProvisioning{5};
}

std::expected<UserRecord, ApiError> ServiceContext::authorize(const httplib::Request& request) const {
    const ApiError invalid{401, "invalid_grant"};
    const auto credential = api::bearer(request);
    const auto parts = credential ? tokens.checkGrant(*credential) : std::nullopt;
    if (!parts) {
        return std::unexpected(invalid);
    }
    auto user = store.user(parts->userId);
    // Checked before revocation, so a superseded grant gets 401 even when its user is revoked.
    if (!user || user->generation != parts->generation) {
        return std::unexpected(invalid);
    }
    if (user->revoked) {
        return std::unexpected(ApiError{403, "access_revoked"});
    }
    return *user;
}

bool ServiceContext::ready(const UserRecord& user) const {
    // Both sides are epoch milliseconds, and the bound is inclusive: activated at 1000, ready from
    // 6000.
    return millisOf(clock.now()) >= user.activatedAt + std::chrono::milliseconds(kProvisioning).count();
}

std::string ServiceContext::originText() const {
    return webOrigin(origin);
}

}  // namespace quil::service
