#pragma once

#include "app/core/http/http_client_factory.h"
#include "app/core/time/clock.h"
#include "app/quil/domain/desktop_app_updates.h"
#include "host/native_channel_handler.h"
#include "host/update_package.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace quil {
class NativeEndpoint;
}

namespace quil::host {

// The native side of `local.tarsen.quilvpn/macos-updates`: the app's updater on Linux. It reads
// the appcast of the service's update feed ("configure" names it), offers the newest release of
// this platform above the installed build ("check"), downloads its archive into a private staging
// folder with progress, retrying a cut transfer once from the start ("download",
// "cancelDownload"), and verifies its length, SHA-256 and signature (the app's team, identifier
// "local.tarsen.quilvpn.update") before calling it ready. A download outlives the app: the next
// run's check offers it ready once it passes those checks again and the feed still offers its
// version, and removes whatever else the staging folder holds. The installed files belong to
// root, so "install" verifies the staged archive again, reads it through and shows the one
// command that puts it in place as root, with the advice to restart; the user runs it, so the
// updater stays `ready` and never reports `installing`, an install it does not carry out. That
// command is the installation's own root step, given the archive's length and SHA-256: it
// installs a root-only copy of the archive and only when the copy has that digest, since the
// staged file lies in the user's folder where any program of the user may replace it. Every
// change of its state reaches the app as a "status" call carrying the whole state. Runs on the
// app's event loop; its work outlives a call (and the handler) only as long as it needs to end
// quietly.
class UpdatesChannelHandler final : public NativeChannelHandler {
public:
    static constexpr auto kChannel = "local.tarsen.quilvpn/macos-updates";
    static constexpr std::size_t kMostSignatureBytes = 64 * 1024;
    static constexpr Duration kConnectLimit = std::chrono::seconds(10);
    // The appcast and the signature, each a whole exchange.
    static constexpr Duration kFetchLimit = std::chrono::seconds(30);
    // The archive: until its head, and the longest pause between two pieces of its body.
    static constexpr Duration kStallLimit = std::chrono::seconds(30);

    // Shows the root command that installs the staged update without blocking the app.
    using ShowGuide = std::function<void(const QString& command)>;

    struct Settings {
        // Made 0700 when missing; the updater owns everything in it.
        std::filesystem::path stagingFolder;
        // Where the app's "bin" and "lib" folders are.
        std::filesystem::path installPrefix;
        UpdateTrust trust;
        // The service's client factory when none: read at each fetch, as start-up installs it
        // after the handlers.
        std::optional<HttpClientFactory> clients;
        Scheduler* scheduler = &SystemClock::instance();
        // "linux-" and the machine's architecture.
        QString platform;
        std::int64_t installedBuild = 0;
        ShowGuide showGuide;

        // The quilvpn program's: "native/updates" in the app's support folder, the running
        // program's prefix and signature, the build's anchor, the stamped build number and a
        // non-modal message box.
        static Settings forThisProgram();
    };

    // `endpoint` carries the status calls to the app and must outlive this handler.
    UpdatesChannelHandler(NativeEndpoint& endpoint, Settings settings);
    // Stops a download (its files go) and ends all talk to the app.
    ~UpdatesChannelHandler() override;

    QString channel() const override { return QString::fromLatin1(kChannel); }
    QCoro::Task<nlohmann::ordered_json> handle(MethodCall call) override;

    // The root step of an install, below the prefix (the build installs it there).
    static constexpr auto kInstallStep = "libexec/quilvpn-install-update";

    // The app's own dialog over the page in front; the app's call is answered at once.
    static void showInstallGuide(const QString& command);
    static QString platformOfThisMachine();
    // The command a user runs, as root or with sudo at hand, to install the archive of `length`
    // bytes and `sha256` (lower-case hex) over `prefix`; quoted for a POSIX shell.
    static QString installCommand(const std::filesystem::path& prefix, const std::filesystem::path& archive,
                                  std::int64_t length, const std::string& sha256);
    // The failure code of an exchange's or a file's failure.
    static UpdateFailureCode failureOf(std::exception_ptr error);

    class Updater;

private:
    std::shared_ptr<Updater> m_updater;
};

}  // namespace quil::host
