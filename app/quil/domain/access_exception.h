#pragma once

#include "app/core/error/app_error.h"
#include "app/core/time/clock.h"

#include <optional>

namespace quil {

// What the service said about the access, beyond the sentence; at most one holds per failure.
enum class AccessRejection {
    none,
    revoked,            // the service revoked this access: the session is retired
    invitationInvalid,  // used, replaced, revoked, expired or never issued
    nameInvalid,        // the service refused the display name
};

// The failure of every access operation: one ready Russian sentence for the user, shown
// unchanged, and what the caller must do about it. Carries no grant, user id or link.
class AccessException : public AppError {
public:
    explicit AccessException(QString message, AccessRejection rejection = AccessRejection::none,
                             std::optional<Duration> retryAfter = std::nullopt,
                             std::source_location where = std::source_location::current())
        : AppError(std::move(message), where), m_rejection(rejection), m_retryAfter(retryAfter) {}

    std::string_view kindName() const override { return "AccessException"; }

    AccessRejection rejection() const { return m_rejection; }
    bool revoked() const { return m_rejection == AccessRejection::revoked; }
    bool invitationInvalid() const { return m_rejection == AccessRejection::invitationInvalid; }
    bool nameInvalid() const { return m_rejection == AccessRejection::nameInvalid; }
    // How long a throttled transport-observation upload waits before it tries again.
    const std::optional<Duration>& retryAfter() const { return m_retryAfter; }

private:
    AccessRejection m_rejection;
    std::optional<Duration> m_retryAfter;
};

}  // namespace quil
