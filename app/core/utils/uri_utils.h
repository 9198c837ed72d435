#pragma once

#include "app/core/utils/url_launcher.h"

namespace quil {

class UriUtils {
public:
    // Opens `address` outside the app; false when it cannot be opened. Never throws.
    static QCoro::Task<bool> tryLaunch(QString address, UrlLauncher& launcher);
    // The same through the desktop's opener.
    static QCoro::Task<bool> tryLaunch(QString address);
};

}  // namespace quil
