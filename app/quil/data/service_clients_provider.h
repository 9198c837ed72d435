#pragma once

#include "app/core/container/provider.h"
#include "app/quil/data/service_settings.h"

namespace quil {

// The one client factory for the service and the outside hosts, from the settings installed at
// start-up; tests point it at their own origins.
inline const Provider<HttpClientFactory> serviceClientsProvider{
    "serviceClientsProvider", [](CellRef) { return ServiceSettings::current().clients(); }};

}  // namespace quil
