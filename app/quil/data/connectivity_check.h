#pragma once

#include "app/core/container/provider.h"

#include <QString>

namespace quil {

// The public connectivity-check endpoint: any request for "/generate_204" over HTTPS answers an
// empty 204. The transport check through the core's proxy and the probe sessions use it.
inline constexpr auto kPublicConnectivityCheckUrl = "https://www.gstatic.com/generate_204";

// This run's connectivity-check URL: the public one, or the same path on the outside origin when
// the settings name one.
QString connectivityCheckUrl();

// The URL the transport check asks; tests point it at their own origin.
inline const Provider<QString> connectivityCheckUrlProvider{
    "connectivityCheckUrlProvider", [](CellRef) { return connectivityCheckUrl(); }};

}  // namespace quil
