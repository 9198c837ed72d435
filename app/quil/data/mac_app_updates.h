#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/async/stream.h"
#include "app/core/platform/method_channel.h"
#include "app/quil/domain/desktop_app_updates.h"
#include "app/quil/domain/ios_update_controller.h"

#include <nlohmann/json.hpp>

#include <QPointer>

#include <memory>

namespace quil {

// The app's side of the host's native updater on `local.tarsen.quilvpn/macos-updates`: it
// configures the updater with the appcast link, asks it to check, download, install, cancel or
// show itself, and keeps the state the updater last reported in its "status" messages (the app
// never sets the phase itself). It owns the release-policy checker: every check starts a policy
// check alongside, the published release fills in a missing version, and its minimum supported
// build decides `requiresUpdate`. Made once by the product's wiring, which disposes of it with its
// cell. Used on the app's event loop only; the channel's messenger and scheduler must outlive it.
class MacAppUpdates final : public DesktopAppUpdates {
    Q_OBJECT
public:
    static constexpr auto kChannel = "local.tarsen.quilvpn/macos-updates";
    // The feed folder's name on the service unless the wiring's setting names another.
    static constexpr auto kDefaultFeedSegment = "4d7f0b3e9a12c6f85e0d4b7a31c9f26e8b05d1a7c43f9e60";
    static constexpr auto kAppcastFile = "macos-appcast.xml";
    static constexpr Duration kConfigureLimit = std::chrono::seconds(15);
    static constexpr Duration kCheckLimit = std::chrono::seconds(60);
    static constexpr Duration kCallLimit = std::chrono::seconds(15);
    static constexpr qsizetype kMostNotesLength = 4000;

    // The feed link on the service origin in force, with the default folder.
    static QString defaultFeedLink();
    // The appcast beside a feed link. The feed must be HTTPS to the service host on the origin's
    // port (given or implied), without user, query or fragment, at
    // "/support/app-updates/<48 hex>/android-arm64.json"; anything else throws FormatException
    // "Invalid update channel".
    static QString macAppcastFor(const QString& feedLink);

    // Throws like `macAppcastFor`. Installs the handler of the updater's calls and listens to
    // `checker`, which it owns from now on. The wiring starts an automatic check right after.
    MacAppUpdates(const QString& feedLink, std::unique_ptr<IosUpdateController> checker, MethodChannel channel,
                  QObject* parent = nullptr);
    ~MacAppUpdates() override;

    DesktopUpdatePhase phase() const override { return m_phase; }
    std::optional<UpdateTransferStage> stage() const override { return m_stage; }
    std::optional<UpdateFailureCode> failureCode() const override { return m_failureCode; }
    std::optional<double> progress() const override { return m_progress; }
    std::optional<QString> version() const override;
    QString notes() const override { return m_notes; }
    std::optional<std::int64_t> bytes() const override { return m_bytes; }
    bool requiresUpdate() const override;
    bool usesAppPage() const override { return true; }
    std::optional<IosPublishedRelease> publishedRelease() const override;

    // A check in flight is joined: an automatic call answers its result, a manual one waits for it
    // and then runs its own. The updater is told "check" only once it confirmed "configure".
    QCoro::Task<bool> check(UpdateCheckKind kind = UpdateCheckKind::automatic) override;
    QCoro::Task<bool> performAction() override;
    QCoro::Task<bool> cancelDownload() override;
    QCoro::Task<bool> show() override;

    const QString& appcastLink() const { return m_appcast; }
    const IosUpdateController& checker() const { return *m_checker; }

protected:
    void disposed() override;

private:
    QCoro::Task<bool> run(UpdateCheckKind kind);
    static QCoro::Task<nlohmann::ordered_json> receive(QPointer<MacAppUpdates> self, MethodCall call);
    void acceptStatus(const nlohmann::ordered_json& status);

    std::unique_ptr<IosUpdateController> m_checker;
    QString m_appcast;
    MethodChannel m_channel;
    // The "configure" sent, pending or confirmed; forgotten when it is not confirmed in time.
    std::optional<SharedFuture<bool>> m_configuration;
    std::optional<SharedFuture<bool>> m_inFlight;
    DesktopUpdatePhase m_phase = DesktopUpdatePhase::idle;
    std::optional<double> m_progress;
    std::optional<QString> m_version;
    QString m_notes;
    std::optional<std::int64_t> m_bytes;
    std::optional<UpdateFailureCode> m_failureCode;
    std::optional<UpdateTransferStage> m_stage;
    // Ends before the checker goes.
    Subscription m_policyListening;
};

}  // namespace quil
