#pragma once

#include "app/core/state/change_notifier.h"
#include "app/quil/domain/ios_published_release.h"
#include "app/quil/domain/ios_update_controller.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <cstdint>
#include <optional>

namespace quil {

// Where the native updater stands, in the order the updater usually walks them.
enum class DesktopUpdatePhase { idle, available, downloading, preparing, ready, installing, error };
// The finer step within downloading or preparing.
enum class UpdateTransferStage { checking, downloading, verifying, retrying };
// Why the updater is in the error phase.
enum class UpdateFailureCode { offline, timeout, tls, http, integrity, storage, interrupted, unavailable, network };

// The wire names of the three kinds (the native side's status messages use them), and back: none
// for a name that is not exactly one of them.
QString nameOf(DesktopUpdatePhase phase);
QString nameOf(UpdateTransferStage stage);
QString nameOf(UpdateFailureCode code);
std::optional<DesktopUpdatePhase> updatePhaseNamed(const QString& name);
std::optional<UpdateTransferStage> transferStageNamed(const QString& name);
std::optional<UpdateFailureCode> failureCodeNamed(const QString& name);

// The sentence the update page and the home's problem list show for a failure code; none gives
// the general one.
QString updateFailureMessage(std::optional<UpdateFailureCode> code);

// How the app reads and drives its own updates: the home's update slot and checks, the update
// page and the required-update gate hold one of these. Listeners hear every accepted state of the
// updater and every change of the release policy. No operation fails: a refusal, failure or
// time-out of the updater answers false. Used on the app's event loop only.
class DesktopAppUpdates : public ChangeNotifier {
    Q_OBJECT
public:
    using ChangeNotifier::ChangeNotifier;

    virtual DesktopUpdatePhase phase() const = 0;
    virtual std::optional<UpdateTransferStage> stage() const = 0;
    virtual std::optional<UpdateFailureCode> failureCode() const = 0;
    // 0.0 to 1.0 while downloading; none when the updater gives none.
    virtual std::optional<double> progress() const = 0;
    // The offered update's version; falls back to the published release's.
    virtual std::optional<QString> version() const = 0;
    // The offered update's notes, "" when none; readers fall back to `publishedRelease`'s notes.
    virtual QString notes() const = 0;
    virtual std::optional<std::int64_t> bytes() const = 0;
    // The installed build is below the minimum the published release supports.
    virtual bool requiresUpdate() const = 0;
    // The updater's states are shown on the app's own update page.
    virtual bool usesAppPage() const = 0;
    // The release the service publishes, when newer than the installed version.
    virtual std::optional<IosPublishedRelease> publishedRelease() const = 0;

    // True when the updater ran its check.
    virtual QCoro::Task<bool> check(UpdateCheckKind kind = UpdateCheckKind::automatic) = 0;
    // Starts the step the phase offers: download when available, install when ready, a manual
    // check and then the download after an error.
    virtual QCoro::Task<bool> performAction() = 0;
    virtual QCoro::Task<bool> cancelDownload() = 0;
    virtual QCoro::Task<bool> show() = 0;
};

}  // namespace quil
