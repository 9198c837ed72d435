/*
 * Registers four GET routes on the service's server, each answering without stored state. Three
 * replies are fixed; the trace reply reads the clock when the request comes in.
 */
#include "service/outside_hosts.h"

#include "service/api_reply.h"
#include "service/service_clock.h"
#include "service/service_server.h"

#include <httplib.h>

#include <cstdio>

namespace quil::service::outside_hosts {

namespace {

// Splits the millisecond count into whole seconds and a remainder padded to three digits:
// 1700000000045 gives "ts=1700000000.045". Without the padding it would read ".45".
std::string trace(const ServiceClock& clock) {
    const long long millis = millisOf(clock.now());
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%lld.%03lld", millis / 1000, millis % 1000);
    return std::string("fl=quil\nh=localhost\nip=") + kEchoedAddress + "\nts=" + stamp +
           "\nvisit_scheme=https\nhttp=http/1.1\nloc=NL\ntls=TLSv1.3\nwarp=off\n";
}

}  // namespace

void addRoutes(ServiceServer& server, const ServiceClock& clock) {
    server.add({"GET", "/", "outside/ip-echo", 0, [](const httplib::Request&, httplib::Response& response) {
                    api::replyText(response, kEchoedAddress);
                }});
    // The empty 204 is the whole answer; no body is set.
    server.add({"GET", "/generate_204", "outside/generate_204", 0,
                [](const httplib::Request&, httplib::Response& response) { response.status = 204; }});
    // The lambda holds the clock by reference, so the clock must outlive the server's routes.
    server.add({"GET", "/cdn-cgi/trace", "outside/cdn-trace", 0,
                [&clock](const httplib::Request&, httplib::Response& response) {
                    api::replyText(response, trace(clock));
                }});
    // Answers 401 to everyone, as the request and its headers are not looked at.
    server.add({"GET", "/v1/models", "outside/models", 0, [](const httplib::Request&, httplib::Response& response) {
                    api::replyJson(response, 401,
                                   Json{{"error",
                                         {{"message", "Missing bearer authentication in header"},
                                          {"type", "invalid_request_error"},
                                          {"param", nullptr},
                                          {"code", nullptr}}}});
                }});
}

}  // namespace quil::service::outside_hosts
