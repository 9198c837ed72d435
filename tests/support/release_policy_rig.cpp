/*
 * Wires a real release policy to a local TLS origin and a temporary store folder. The constructor
 * redirects the global service origin and registers the store handler; policies then fetch through
 * clients built by clientOptions() and save through the host. The file helpers reach the same
 * folder directly, so a test can seed, read or block the saved text.
 */
#include "tests/support/release_policy_rig.h"

#include "app/quil/data/release_policy_loader.h"
#include "app/quil/data/service_origin.h"
#include "host/access_store_handler.h"
#include "tests/support/loopback_socket.h"

#include <fstream>
#include <sstream>

namespace quil::test {

namespace fs = std::filesystem;

ReleasePolicyRig::ReleasePolicyRig() {
    ServiceOrigin::setCurrent({QStringLiteral("api.quilvpn.example"), origin.port()});
    host.addHandler(std::make_unique<host::AccessStoreHandler>(storeFolder()));
}

ReleasePolicyRig::~ReleasePolicyRig() {
    ServiceOrigin::setCurrent({});
}

HttpClientOptions ReleasePolicyRig::clientOptions() {
    const QString name = QStringLiteral("api.quilvpn.example:%1").arg(origin.port());
    HttpClientOptions options{.resolve = {name + QStringLiteral(":127.0.0.1")},
                              .extraCaPem = origin.caPem(),
                              .clock = &clock,
                              .scheduler = &clock};
    if (m_closedPort) {
        options.connectTo = {name + QStringLiteral(":127.0.0.1:%1").arg(*m_closedPort)};
    }
    return options;
}

void ReleasePolicyRig::cutOff() {
    m_closedPort = closedLoopbackPort();
}

std::shared_ptr<AppleReleasePolicy> ReleasePolicyRig::policy() {
    // Asked at each fetch, so cutting the service off reaches policies made before.
    const HttpClientFactory clients([this]() {
        // The factory captures this rig, so a policy must not fetch after the rig is gone.
        ++m_clientsMade;
        return std::make_unique<HttpClient>(clientOptions());
    });
    return std::make_shared<AppleReleasePolicy>(
        MethodChannel(QString::fromLatin1(host::AccessStoreHandler::kChannel), host, clock),
        ReleasePolicyLoader(clients, clock));
}

fs::path ReleasePolicyRig::storeFolder() const {
    return fs::path(m_dir.path().toStdString()) / "support" / "native";
}

std::optional<std::string> ReleasePolicyRig::stored() const {
    std::ifstream file(storeFolder() / host::AccessStoreHandler::kUpdatePolicyFile, std::ios::binary);
    if (!file) {
        // A missing file gives no value, whereas an empty one gives an empty string.
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void ReleasePolicyRig::store(const std::string& text) const {
    // A test may seed the store before anything was saved, when the folder does not exist yet; an
    // existing folder is left as it is.
    fs::create_directories(storeFolder());
    std::ofstream(storeFolder() / host::AccessStoreHandler::kUpdatePolicyFile, std::ios::binary) << text;
}

void ReleasePolicyRig::breakSaving() const {
    // The store writes a pending sibling first; a folder in its place fails the write, for root too.
    const fs::path pending =
        storeFolder() / (std::string(host::AccessStoreHandler::kUpdatePolicyFile) + ".pending");
    // The inner folder keeps the pending path non-empty, so a plain remove cannot clear it either.
    fs::create_directories(pending / "occupied");
}

}  // namespace quil::test
