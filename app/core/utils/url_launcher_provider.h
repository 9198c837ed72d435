#pragma once

#include "app/core/container/provider.h"
#include "app/core/utils/url_launcher.h"

#include <memory>

namespace quil {

// How the app opens web pages; tests override it to see what would have been opened.
inline const Provider<std::shared_ptr<UrlLauncher>> urlLauncherProvider{
    "urlLauncherProvider", [](CellRef) -> std::shared_ptr<UrlLauncher> { return std::make_shared<DesktopUrlLauncher>(); }};

}  // namespace quil
