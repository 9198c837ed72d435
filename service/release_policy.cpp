/*
 * Builds a JSON answer that offers a published macOS release one build code and one patch number
 * above the compiled-in build, and registers the GET route whose handler makes that document anew
 * at each request.
 */
#include "service/release_policy.h"

#include "service/service_server.h"

#include <httplib.h>

#include <string>

namespace quil::service::release_policy {

namespace {

// "1.4.2" → "1.4.3".
std::string nextPatch(const std::string& version) {
    const auto dot = version.rfind('.');
    // Without a dot, rfind gives npos and npos + 1 wraps to 0, so "7" becomes "8". The last part
    // counts as a number: "1.4.9" becomes "1.4.10".
    return version.substr(0, dot + 1) + std::to_string(std::stol(version.substr(dot + 1)) + 1);
}

}  // namespace

Json document() {
    return Json{{"schema", 1},
                {"release",
                 {{"platform", "macos"},
                  {"package", "local.tarsen.quilvpn"},
                  {"published", true},
                  {"code", QUIL_SERVICE_APP_BUILD + 1},
                  {"version", nextPatch(QUIL_SERVICE_APP_VERSION)},
                  {"notes", "Исправления ошибок и более стабильное подключение."},
                  {"min_supported_code", QUIL_SERVICE_APP_BUILD}}}};
}

void addRoutes(ServiceServer& server) {
    server.add({"GET", "/api/access/v1/releases/macos", "releases/macos", 0,
                [](const httplib::Request&, httplib::Response& response) { api::replyJson(response, 200, document()); }});
}

}  // namespace quil::service::release_policy
