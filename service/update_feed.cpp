/*
 * Publishes one update package over HTTP from memory: the archive and its signature are read once,
 * the XML offering them is built once, and the route handlers answer from those shared copies. The
 * result of load goes to addRoutes, which turns it into three GET routes, or into a log line when
 * there is no package. The length and digest in the XML are computed from the same bytes the
 * package route sends, so they agree until both are loaded again.
 */
#include "service/update_feed.h"

#include "service/release_policy.h"
#include "service/service_codec.h"
#include "service/service_log.h"
#include "service/service_server.h"
#include "service/web_form.h"

#include <httplib.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <memory>
#include <unistd.h>

namespace quil::service::update_feed {

namespace {

// A file that cannot be opened gives nothing, an empty file an empty string; load turns down both.
std::optional<std::string> readWhole(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// "." escaped for a whole-path pattern.
std::string literal(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // "+" is escaped too, since it means repetition in a pattern: "a-1.0+2" becomes
        // "a-1\.0\+2". Other characters pass unchanged.
        if (c == '.' || c == '+') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace

std::filesystem::path defaultFolder() {
    char program[PATH_MAX];
    // readlink writes no terminating zero, so the string below is cut by the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0) {
        return {};
    }
    // Two steps up from the program file: "/opt/quil/bin/service" gives "/opt/quil/update-feed".
    return std::filesystem::path(std::string(program, static_cast<std::size_t>(length))).parent_path().parent_path() /
           "update-feed";
}

std::optional<Package> load(const std::filesystem::path& folder) {
    const std::string name = QUIL_SERVICE_UPDATE_PACKAGE;
    auto archive = readWhole(folder / name);
    auto signature = readWhole(folder / (name + ".sig"));
    if (!archive || !signature || archive->empty() || signature->empty()) {
        return std::nullopt;
    }
    return Package{name, QUIL_SERVICE_UPDATE_PLATFORM, std::move(*archive), std::move(*signature)};
}

std::string appcast(const Package& package) {
    const Json release = release_policy::document()["release"];
    // Text values are escaped because they land inside markup. The href is the bare file name, so
    // it resolves beside the appcast and the package route must stay in the same folder.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<appcast>\n  <release>\n    <version>" +
           web_form::escapeHtml(release["version"].get<std::string>()) + "</version>\n    <build>" +
           std::to_string(release["code"].get<long long>()) + "</build>\n    <platform>" + web_form::escapeHtml(package.platform) +
           "</platform>\n    <notes>" + web_form::escapeHtml(release["notes"].get<std::string>()) + "</notes>\n    <archive href=\"" +
           web_form::escapeHtml(package.name) + "\" length=\"" + std::to_string(package.archive.size()) + "\" sha256=\"" +
           codec::hex(codec::sha256(package.archive)) + "\"/>\n  </release>\n</appcast>\n";
}

void addRoutes(ServiceServer& server, std::optional<Package> loaded, ServiceLog& log) {
    if (!loaded) {
        log.info("no update package beside the program: the update feed is off");
        return;
    }
    // The handlers outlive this call, so they share ownership; copying a handler copies a pointer,
    // not the archive.
    const auto package = std::make_shared<const Package>(std::move(*loaded));
    const auto document = std::make_shared<const std::string>(appcast(*package));
    const std::string folder = std::string("/support/app-updates/") + kFolder + "/";
    // Paths are patterns, hence the escaped dot.
    server.add({"GET", folder + "macos-appcast\\.xml", "app-updates/appcast", 0,
                [document](const httplib::Request&, httplib::Response& response) {
                    response.set_header("Cache-Control", "no-store");
                    response.set_content(*document, "application/xml");
                }});
    server.add({"GET", folder + literal(package->name), "app-updates/package", 0,
                [package](const httplib::Request&, httplib::Response& response) {
                    response.set_content(package->archive, "application/gzip");
                }});
    server.add({"GET", folder + literal(package->name) + "\\.sig", "app-updates/signature", 0,
                [package](const httplib::Request&, httplib::Response& response) {
                    response.set_content(package->signature, "application/pkcs7-signature");
                }});
}

}  // namespace quil::service::update_feed
