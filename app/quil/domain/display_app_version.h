#pragma once

#include <QString>

namespace quil {

// The version as users see it: the build suffix after "+" dropped, and a trailing ".0" dropped
// from a 0.x.0 version ("1.4.2+57" → "1.4.2", "0.9.0" → "0.9", "0.9.1" stays).
QString displayAppVersion(const QString& version);

// Whether `candidate` is a later version than `installed`, comparing the display forms as
// major.minor[.patch] numbers (1.4.10 is newer than 1.4.9). Either side in another form, or equal
// versions, give false. Digits are ASCII digits only.
bool newerVersion(const QString& candidate, const QString& installed);

}  // namespace quil
