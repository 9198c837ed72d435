#pragma once

#include <nlohmann/json.hpp>

#include <QString>

namespace quil {

// The user's current one-time invitation, which the user may pass on: an invitation link (either
// form) whose token names this invitation. The link is a credential of sorts, so `toString` is a
// fixed text.
class AccessInvitation {
public:
    explicit AccessInvitation(QString url) : m_url(std::move(url)) {}

    // The invitation of the service's reply: "id" 32 hex, "url" an invitation link whose token
    // belongs to "id", "state" "pending". Throws FormatException "Invalid current invitation", or
    // the AccessException of `invitationToken` when "url" is not an invitation link.
    static AccessInvitation decode(const nlohmann::ordered_json& map);

    const QString& url() const { return m_url; }
    QString toString() const { return QStringLiteral("AccessInvitation(redacted)"); }

    friend bool operator==(const AccessInvitation&, const AccessInvitation&) = default;

private:
    QString m_url;
};

}  // namespace quil
