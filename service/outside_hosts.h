#pragma once

namespace quil::service {

class ServiceClock;
class ServiceServer;

// Stand-ins of the outside hosts the app contacts, on the service's own listener so one origin
// serves them all: the IP echo at "/", the connectivity check "/generate_204", the CDN trace
// "/cdn-cgi/trace" and the AI service's model list "/v1/models", which refuses an unauthenticated
// caller as the real one does from a supported region. Every caller is local, so the echo
// answers a documentation address, which the app takes for a public one.
namespace outside_hosts {

inline constexpr const char* kEchoedAddress = "203.0.113.7";

void addRoutes(ServiceServer& server, const ServiceClock& clock);

}  // namespace outside_hosts

}  // namespace quil::service
