#pragma once

#include <QString>

namespace quil {

// The two kinds of profile. Stored by name, so the names must not change.
enum class ProfileType { remote, local };

// "remote" or "local".
QString profileTypeName(ProfileType type);
// The stored name read back; an unknown text reads as `remote`, the first kind, as every stored
// enumeration of the app falls back to its first value.
ProfileType profileTypeFromName(const QString& name);
// "ProfileType.remote" or "ProfileType.local".
QString profileTypeText(ProfileType type);

}  // namespace quil
