/*
 * Converts the held access to and from JSON and merges a status answer into it. Decoding checks
 * each field's type and form before a session is built, and what encoding writes has the keys and
 * types that decoding expects.
 */
#include "app/quil/domain/access_session.h"

#include "app/core/error/app_error.h"
#include "app/quil/domain/access_rules.h"

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void refuse() {
    throw FormatException(QStringLiteral("Invalid activation record"));
}

QString textAt(const Json& map, const char* key) {
    const auto found = map.find(key);
    if (found == map.end() || !found->is_string()) {
        refuse();
    }
    return QString::fromStdString(found->get<std::string>());
}

}  // namespace

AccessSession AccessSession::decode(const Json& map) {
    if (!map.is_object()) {
        refuse();
    }
    QString userId = textAt(map, "user_id");
    if (!isAccessId(userId)) {
        refuse();
    }
    QString grant = textAt(map, "grant");
    // The dot belongs to the comparison: the grant's whole first part must be this user id, so a
    // grant of another user is refused.
    if (!isAccessGrant(grant) || !grant.startsWith(userId + QLatin1Char('.'))) {
        refuse();
    }
    const auto ready = map.find("ready");
    if (ready == map.end() || !ready->is_boolean()) {
        refuse();
    }
    // A map without "merid" gives false, but one with a value of another type is refused.
    bool merid = false;
    if (const auto found = map.find("merid"); found != map.end()) {
        if (!found->is_boolean()) {
            refuse();
        }
        merid = found->get<bool>();
    }
    return AccessSession(std::move(userId), std::move(grant), ready->get<bool>(), merid);
}

Json AccessSession::encode() const {
    return Json{{"user_id", m_userId.toStdString()},
                {"grant", m_grant.toStdString()},
                {"ready", m_ready},
                {"merid", m_merid}};
}

// Returns a new session and leaves this one unchanged. A ready session given a status with ready
// false stays ready, while `merid` follows the status both ways.
AccessSession AccessSession::withStatus(const AccessStatus& status) const {
    return AccessSession(m_userId, m_grant, m_ready || status.ready, status.merid);
}

}  // namespace quil
