/*
 * Maps a value's variant index to a display name; cases must follow the order of PreferenceValue,
 * whose last alternative takes the default.
 */
#include "app/core/preferences/key_value_store.h"

namespace quil {

QString preferenceKindName(const PreferenceValue& value) {
    switch (value.index()) {
        case 0: return QStringLiteral("String");
        case 1: return QStringLiteral("bool");
        case 2: return QStringLiteral("int");
        case 3: return QStringLiteral("double");
        default: return QStringLiteral("List<String>");
    }
}

}  // namespace quil
