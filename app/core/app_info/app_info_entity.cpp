/*
 * Renders the identity as three texts, each built only from the stored fields, so equal entities
 * give equal texts.
 */
#include "app/core/app_info/app_info_entity.h"

namespace quil {

QString AppInfoEntity::userAgent() const {
    return QStringLiteral("NimbrelNext/") + version + QStringLiteral(" (") + operatingSystem +
           QStringLiteral(") like ClashMeta v2ray sing-box");
}

QString AppInfoEntity::format() const {
    // Name App, version 1.2.0, build 45 and system version 14.5 give "App v1.2.0 (45) [prod]",
    // "general release" and "macos [14.5]". The quil:: prefix is needed because the member
    // toString hides the free functions.
    return name + QStringLiteral(" v") + version + QStringLiteral(" (") + buildNumber + QStringLiteral(") [") +
           quil::toString(environment) + QStringLiteral("]\n") + quil::toString(release) +
           QStringLiteral(" release\n") + operatingSystem + QStringLiteral(" [") + operatingSystemVersion +
           QLatin1Char(']');
}

QString AppInfoEntity::toString() const {
    // One arg call fills all seven places in a single pass, so a value that itself contains "%1"
    // is left as it is.
    return QStringLiteral("AppInfoEntity(name: %1, version: %2, buildNumber: %3, release: %4, "
                          "operatingSystem: %5, operatingSystemVersion: %6, environment: %7)")
        .arg(name, version, buildNumber, quil::toString(release), operatingSystem, operatingSystemVersion,
             quil::toString(environment));
}

}  // namespace quil
