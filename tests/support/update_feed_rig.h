#pragma once

#include "app/core/platform/method_channel.h"
#include "app/quil/data/mac_app_updates.h"
#include "host/native_host.h"
#include "host/updates_channel_handler.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_origin.h"
#include "tests/tunnel-helper/test_signing.h"

#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quil::test {

// One entry of an archive a test makes; a device is the null device.
struct ArchiveEntry {
    enum class Kind { file, folder, symlink, hardlink, fifo, device };
    std::string path;
    Kind kind = Kind::file;
    std::string content;  // a file's bytes, a link's target
    unsigned mode = 0644;
};

// A tar archive of `entries`, gzip-compressed unless told otherwise.
std::string makeArchive(const std::vector<ArchiveEntry>& entries, bool gzip = true);
// The SHA-256 of `bytes` in lower-case hex, as an appcast names it.
std::string sha256Hex(const std::string& bytes);
// An archive the updater accepts: a program under bin/ and `bytes` random bytes under lib/.
std::string soundArchive(std::size_t bytes = 4096);

// The host's updater as the app runs it, against a feed the test publishes: a TLS origin under
// the service's name (the service origin in force points at it while the rig lives), a signing
// authority of the test's own standing in for the build's anchor, an app executable it signed
// as team "QUILTEST01", and a staging folder in a temporary folder. The updater's install guide
// is recorded, not shown.
class UpdateFeedRig {
public:
    static constexpr auto kTeam = "QUILTEST01";
    static constexpr auto kPlatform = "linux-testarch";
    static constexpr std::int64_t kInstalledBuild = 57;

    UpdateFeedRig();
    ~UpdateFeedRig();
    UpdateFeedRig(const UpdateFeedRig&) = delete;
    UpdateFeedRig& operator=(const UpdateFeedRig&) = delete;

    // "/support/app-updates/<48 hex>/" and the appcast's link beside it.
    static std::string folder();
    QString appcastLink() const;

    // A release of `archive` as the appcast offers it; the signature is made as `identifier`
    // of `team` unless `signature` is given.
    struct Release {
        std::string version = "1.5.0";
        std::int64_t build = 60;
        std::string platform = kPlatform;
        std::string notes = "Быстрее и надёжнее.";
        std::string name = "quilvpn-1.5.0-linux-testarch.tar.gz";
        std::string archive = soundArchive();
        std::string team = kTeam;
        std::string identifier = "local.tarsen.quilvpn.update";
    };
    // Puts the release's appcast, archive and signature on the origin; the archive's replies
    // may be scripted afresh afterwards (cuts, stalls).
    void publish(const Release& release);
    static std::string appcastOf(const std::vector<Release>& releases);
    std::string signatureOf(const std::string& content, const std::string& team, const std::string& identifier);

    // The handler (in `host`) and the app's end of its channel, recording every status; `adjust`
    // changes the rig's settings first.
    void install(const std::function<void(host::UpdatesChannelHandler::Settings&)>& adjust = {});
    std::vector<nlohmann::ordered_json> statuses() const { return *m_statuses; }
    std::optional<std::string> lastPhase() const;
    // The app's bridge over a handler of these settings (`adjust` changes them first), which it
    // installs in `host`; the release policy's service refuses every call, so what the page
    // shows comes from the updater alone. Its owner disposes of it.
    std::shared_ptr<MacAppUpdates> bridge(
        const std::function<void(host::UpdatesChannelHandler::Settings&)>& adjust = {});
    // Calls the updater as the app does and waits for its answer.
    nlohmann::ordered_json call(const QString& method, nlohmann::ordered_json arguments = nullptr);
    // Spins until the updater reports `phase` (or a test guard passes).
    void waitForPhase(const std::string& phase);

    std::vector<std::string> stagedFiles() const;
    std::filesystem::path stagingFolder() const;
    host::UpdatesChannelHandler::Settings settings();

    FakeClock clock;
    TestOrigin origin{TestOrigin::Transport::tls, {"api.quilvpn.example"}};
    host::NativeHost host;
    helper::test::TestSigningAuthority authority;
    // Commands shown by the install guide.
    std::vector<QString> guides;

private:
    QTemporaryDir m_dir;
    std::filesystem::path m_app;
    std::shared_ptr<std::vector<nlohmann::ordered_json>> m_statuses =
        std::make_shared<std::vector<nlohmann::ordered_json>>();
};

}  // namespace quil::test
