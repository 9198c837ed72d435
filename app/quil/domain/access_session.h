#pragma once

#include <nlohmann/json.hpp>

#include <QString>

namespace quil {

// The answer of the service's status call.
struct AccessStatus {
    bool ready = false;
    bool merid = false;

    friend bool operator==(const AccessStatus&, const AccessStatus&) = default;
};

// The held access: the user's id and the bearer grant of the access API, whether the service has
// finished preparing the account, and whether it has the premium tier. An immutable value. The
// grant and the user id never reach a log line or a text form: `toString` is a fixed text.
class AccessSession {
public:
    AccessSession(QString userId, QString grant, bool ready, bool merid)
        : m_userId(std::move(userId)), m_grant(std::move(grant)), m_ready(ready), m_merid(merid) {}

    // The session of a stored or received map: "user_id" a user id, "grant" a grant of that user,
    // "ready" a bool, "merid" absent or a bool. Throws FormatException "Invalid activation record".
    static AccessSession decode(const nlohmann::ordered_json& map);
    // {"user_id", "grant", "ready", "merid"}, in this order.
    nlohmann::ordered_json encode() const;

    // The same user and grant with the status's tier; once ready, a session stays ready.
    AccessSession withStatus(const AccessStatus& status) const;

    const QString& userId() const { return m_userId; }
    const QString& grant() const { return m_grant; }
    bool ready() const { return m_ready; }
    bool merid() const { return m_merid; }

    QString toString() const { return QStringLiteral("AccessSession(redacted)"); }

    friend bool operator==(const AccessSession&, const AccessSession&) = default;

private:
    QString m_userId;
    QString m_grant;
    bool m_ready;
    bool m_merid;
};

}  // namespace quil
