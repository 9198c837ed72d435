#pragma once

#include "app/core/app_info/app_info_entity.h"
#include "app/core/container/future_provider.h"

#include <qcoro/qcorotask.h>

namespace quil {

// Reads the installed app's identity: its name from the application object, the version and
// build number the build stamped in, and the operating system's version. The operating system
// stays "macos": the service relies on that value.
class AppInfo {
public:
    static QCoro::Task<AppInfoEntity> load(Environment environment);
};

inline const FutureProvider<AppInfoEntity> appInfoProvider{
    "appInfoProvider", [](CellRef ref) { return AppInfo::load(ref.read(environmentProvider)); }};

}  // namespace quil
