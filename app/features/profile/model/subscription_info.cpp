/*
 * Writes a subscription's fields as one line of text and hashes the same fields.
 */
#include "app/features/profile/model/subscription_info.h"

#include "app/features/profile/model/value_text.h"

#include <QHashFunctions>

namespace quil {

QString SubscriptionInfo::toString() const {
    // One arg() call fills all the markers in a single pass, so a "%1" inside an address stays as
    // it is.
    return QStringLiteral(
               "SubscriptionInfo(upload: %1, download: %2, total: %3, expire: %4, "
               "webPageUrl: %5, supportUrl: %6)")
        .arg(valueText(upload), valueText(download), valueText(total), valueText(expire),
             valueText(webPageUrl), valueText(supportUrl));
}

size_t qHash(const SubscriptionInfo& value, size_t seed) {
    return qHashMulti(seed, value.upload, value.download, value.total,
                      value.expire.toMSecsSinceEpoch(), value.webPageUrl.value_or(QString()),
                      value.supportUrl.value_or(QString()));
}

}  // namespace quil
