/*
 * Checks the service's reply about the current invitation and keeps only its link. The fields must
 * be present as strings before their contents are compared, and the link's token must name the
 * same invitation as the reply.
 */
#include "app/quil/domain/access_invitation.h"

#include "app/core/error/app_error.h"
#include "app/quil/domain/access_rules.h"

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void refuse() {
    throw FormatException(QStringLiteral("Invalid current invitation"));
}

// Null stands for both a missing key and a value that isn't a string. The pointer refers into
// `map` and is valid only while that lives.
const Json* textAt(const Json& map, const char* key) {
    const auto found = map.find(key);
    return found != map.end() && found->is_string() ? &*found : nullptr;
}

}  // namespace

AccessInvitation AccessInvitation::decode(const Json& map) {
    if (!map.is_object()) {
        refuse();
    }
    const Json* id = textAt(map, "id");
    const Json* url = textAt(map, "url");
    const Json* state = textAt(map, "state");
    if (id == nullptr || url == nullptr || state == nullptr || *state != "pending") {
        refuse();
    }
    const QString idText = QString::fromStdString(id->get<std::string>());
    if (!isAccessId(idText)) {
        refuse();
    }
    QString link = QString::fromStdString(url->get<std::string>());
    const QString token = invitationToken(link);
    // The token's part before the first dot is the invitation id, so a link to a different
    // invitation is refused.
    if (token.section(QLatin1Char('.'), 0, 0) != idText) {
        refuse();
    }
    return AccessInvitation(std::move(link));
}

}  // namespace quil
