#pragma once

#include "app/core/container/provider.h"

#include <memory>

namespace quil {

// The in-app notification controller. Nothing is shown in this app: the core service only reads
// the cell when its set-up fails.
class InAppNotificationController {};

inline const Provider<std::shared_ptr<InAppNotificationController>> inAppNotificationControllerProvider{
    "inAppNotificationControllerProvider",
    [](CellRef) { return std::make_shared<InAppNotificationController>(); }};

}  // namespace quil
