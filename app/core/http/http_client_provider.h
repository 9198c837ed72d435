#pragma once

#include "app/core/app_info/app_info.h"
#include "app/core/container/provider.h"
#include "app/core/http/download_http_client.h"
#include "app/features/config_option/data/config_options.h"

#include <memory>

namespace quil {

// The download client, made with the app's user agent once app info has loaded. It follows the
// core option "mixed-port": the current value at once, then every change.
inline const Provider<std::shared_ptr<DownloadHttpClient>> httpClientProvider{
    "httpClientProvider", [](CellRef ref) {
        const AppInfoEntity info = ref.watch(appInfoProvider).requireValue();
        auto client = std::make_shared<DownloadHttpClient>(info.userAgent(), ref.scheduler());
        std::weak_ptr<DownloadHttpClient> weak = client;
        ref.listen(
            ConfigOptions::mixedPort,
            [weak](const int*, const int& port) {
                if (auto live = weak.lock()) {
                    live->setProxyPort(port);
                }
            },
            Delivery::immediately);
        return client;
    }};

}  // namespace quil
