/*
 * Builds the desktop lifecycle, which starts hidden because it has no window yet.
 */
#include "app/core/lifecycle/app_lifecycle_provider.h"

#include "app/core/lifecycle/desktop_app_lifecycle.h"

namespace quil {

std::shared_ptr<AppLifecycle> makeAppLifecycle(CellRef) {
    return std::make_shared<DesktopAppLifecycle>();
}

}  // namespace quil
