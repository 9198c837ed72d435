/*
 * Writes a profile's options as text and hashes them by the tick count of the interval, the one
 * field that equality compares.
 */
#include "app/features/profile/model/profile_options.h"

#include "app/features/profile/model/value_text.h"

#include <QHashFunctions>

namespace quil {

QString ProfileOptions::toString() const {
    return QStringLiteral("ProfileOptions(updateInterval: ") + valueText(updateInterval) +
           QStringLiteral(")");
}

size_t qHash(const ProfileOptions& value, size_t seed) {
    return ::qHash(static_cast<qint64>(value.updateInterval.count()), seed);
}

}  // namespace quil
