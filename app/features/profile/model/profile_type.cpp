/*
 * Turns a profile type into its stored name and back; both directions test for local alone, so
 * anything else comes out as remote.
 */
#include "app/features/profile/model/profile_type.h"

namespace quil {

QString profileTypeName(ProfileType type) {
    return type == ProfileType::local ? QStringLiteral("local") : QStringLiteral("remote");
}

ProfileType profileTypeFromName(const QString& name) {
    return name == QStringLiteral("local") ? ProfileType::local : ProfileType::remote;
}

QString profileTypeText(ProfileType type) {
    return QStringLiteral("ProfileType.") + profileTypeName(type);
}

}  // namespace quil
