#pragma once

#include "app/core/container/provider.h"
#include "app/nimbrelcore/core_link.h"
#include "app/nimbrelcore/nimbrel_core_service.h"

#include <memory>

namespace quil {

// The core interface the service owns for the whole run. Start-up installs the platform's
// interface here (a container override); tests install a fake.
inline const Provider<std::shared_ptr<CoreLink>> coreLinkProvider{
    "coreLinkProvider", [](CellRef) -> std::shared_ptr<CoreLink> {
        throw StateError(QStringLiteral("No core interface is installed"));
    }};

// The one core service of the run: made on first use and never dropped.
inline const Provider<std::shared_ptr<NimbrelCoreService>> nimbrelCoreServiceProvider{
    "nimbrelCoreServiceProvider",
    [](CellRef ref) { return NimbrelCoreService::create(ref, ref.read(coreLinkProvider)); }};

}  // namespace quil
