#pragma once

#include "app/core/container/provider.h"
#include "app/core/platform/native_messenger.h"
#include "app/nimbrelcore/mac_core_link.h"
#include "app/nimbrelcore/core_link.h"
#include "app/nimbrelcore/nimbrel_core_service.h"

#include <memory>

namespace quil {

// The core interface the service owns for the whole run: the platform's interface over the
// native side the host installed; tests override it with a fake.
inline const Provider<std::shared_ptr<CoreLink>> coreLinkProvider{
    "coreLinkProvider", [](CellRef ref) -> std::shared_ptr<CoreLink> {
        return MacCoreLink::create(*ref.read(nativeMessengerProvider));
    }};

// The one core service of the run: made on first use and never dropped.
inline const Provider<std::shared_ptr<NimbrelCoreService>> nimbrelCoreServiceProvider{
    "nimbrelCoreServiceProvider",
    [](CellRef ref) { return NimbrelCoreService::create(ref, ref.read(coreLinkProvider)); }};

}  // namespace quil
