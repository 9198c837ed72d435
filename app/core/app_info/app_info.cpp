/*
 * Gathers the app's identity in one step from Qt's application object, build-time macros and the
 * running system.
 */
#include "app/core/app_info/app_info.h"

#include <QCoreApplication>
#include <QSysInfo>

namespace quil {

QCoro::Task<AppInfoEntity> AppInfo::load(Environment environment) {
    // The name is read at call time, so it has to be set before this runs; Qt otherwise gives the
    // executable's name.
    co_return AppInfoEntity{
        .name = QCoreApplication::applicationName(),
        .version = QStringLiteral(QUIL_VERSION),
        .buildNumber = QStringLiteral(QUIL_BUILD_NUMBER),
        .release = readRelease(),
        .operatingSystem = QStringLiteral("macos"),
        .operatingSystemVersion = QSysInfo::productVersion(),
        .environment = environment,
    };
}

}  // namespace quil
