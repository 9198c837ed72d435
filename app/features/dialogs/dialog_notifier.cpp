/*
 * Turns the root navigator's close callback into something a coroutine can await. Each public
 * method wraps its dialog in a builder and hands it to show, which pushes the dialog and waits for
 * its result. Translations are fetched anew for each dialog, while the launcher is fixed at
 * construction.
 */
#include "app/features/dialogs/dialog_notifier.h"

#include "app/core/async/shared_future.h"
#include "app/core/container/container.h"
#include "app/core/localization/translations_provider.h"
#include "app/core/utils/url_launcher_provider.h"
#include "app/features/dialogs/custom_alert_dialog.h"
#include "app/features/dialogs/warp_license_dialog.h"
#include "app/features/root/root_nav_key.h"

namespace quil {

DialogNotifier::DialogNotifier(TranslationsSource translations, std::shared_ptr<UrlLauncher> launcher)
    : m_translations(std::move(translations)), m_launcher(std::move(launcher)) {}

QCoro::Task<QVariant> DialogNotifier::show(std::function<DialogView*()> build) {
    RootNavigator* navigator = rootNavKey.navigator();
    if (navigator == nullptr) {
        co_return QVariant();
    }
    Completer<QVariant> closed;
    // The callback holds its own copy of the completer, and completing it resumes the await below.
    navigator->pushDialog(build(), [closed](QVariant result) mutable { closed.complete(std::move(result)); });
    co_return co_await closed.future();
}

QCoro::Task<bool> DialogNotifier::showWarpLicense() {
    std::function<DialogView*()> build = [this]() -> DialogView* {
        // This dialog shares ownership of the translations because it renders its text again on
        // focus changes.
        return new WarpLicenseDialog(m_translations(), m_launcher);
    };
    const QVariant result = co_await show(std::move(build));
    co_return result.isValid() && result.toBool();
}

QCoro::Task<void> DialogNotifier::showCustomAlertFromErr(FailurePresentation presentation) {
    std::function<DialogView*()> build = [this, presentation]() -> DialogView* {
        // The temporary pointer keeps the translations alive for this call, which is enough: the
        // alert reads its button label while it is constructed.
        return CustomAlertDialog::fromErr(presentation, *m_translations());
    };
    co_await show(std::move(build));
}

std::shared_ptr<DialogNotifier> makeDialogNotifier(CellRef ref) {
    // The closure keeps the container's address, so the container must outlive the notifier.
    Container* container = &ref.container();
    return std::make_shared<DialogNotifier>(
        [container]() { return container->read(translationsProvider).requireValue(); },
        ref.read(urlLauncherProvider));
}

}  // namespace quil
