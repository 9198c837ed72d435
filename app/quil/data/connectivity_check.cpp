/*
 * Resolves the connectivity-check address through the current service settings on each call.
 */
#include "app/quil/data/connectivity_check.h"

#include "app/quil/data/service_settings.h"

namespace quil {

QString connectivityCheckUrl() {
    return ServiceSettings::current().outsideUrl(QString::fromLatin1(kPublicConnectivityCheckUrl));
}

}  // namespace quil
