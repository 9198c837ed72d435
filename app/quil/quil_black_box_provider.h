#pragma once

#include "app/core/container/change_notifier_provider.h"
#include "app/quil/domain/black_box_controller.h"

#include <memory>

namespace quil {

// The app's one support-report console. Made on first read: the console API at the service's
// origin (port included) below "/support/black-box/v1/", through the service's clients (its extra
// authority trusted) with the native side's device identity; the native side as the console's
// store and notifications; the installed build read from the app's information on every call.
// The native side's open requests reach `requestOpen` from then on, and `initialize` starts;
// the cell waits for neither. On disposal the controller is disposed and the open requests
// unbound. Needs the installed native messenger.
std::shared_ptr<BlackBoxController> makeQuilBlackBox(CellRef ref);
inline const ChangeNotifierProvider<BlackBoxController> quilBlackBoxProvider{"quilBlackBoxProvider",
                                                                             &makeQuilBlackBox};

}  // namespace quil
