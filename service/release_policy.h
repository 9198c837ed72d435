#pragma once

#include "service/api_reply.h"

namespace quil::service {

class ServiceServer;

// The macOS release document at "/api/access/v1/releases/macos" (no grant): it offers the next
// patch version of the build the service was built with, and asks for at least that build.
namespace release_policy {

Json document();
void addRoutes(ServiceServer& server);

}  // namespace release_policy

}  // namespace quil::service
