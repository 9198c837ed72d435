#pragma once

#include "app/core/container/provider.h"
#include "app/core/models/failure_presentation.h"

#include <qcoro/qcorotask.h>

#include <QVariant>

#include <functional>
#include <memory>

namespace quil {

class DialogView;
class Translations;
class UrlLauncher;

// Shows dialogs on the root navigator for code without a view of its own. A dialog asked for
// while no root view exists is not shown and gives no result at once.
class DialogNotifier {
public:
    using TranslationsSource = std::function<std::shared_ptr<const Translations>()>;

    DialogNotifier(TranslationsSource translations, std::shared_ptr<UrlLauncher> launcher);
    // Virtual so that tests can stand in for the user's answers.
    virtual ~DialogNotifier() = default;

    // True only when the user agreed; declining, closing outside and no root all give false.
    virtual QCoro::Task<bool> showWarpLicense();
    // Completes when the alert closes (at once when there is no root view).
    virtual QCoro::Task<void> showCustomAlertFromErr(FailurePresentation presentation);

private:
    // Builds the dialog only when a navigator can show it, and gives the result it closes with.
    static QCoro::Task<QVariant> show(std::function<DialogView*()> build);

    TranslationsSource m_translations;
    std::shared_ptr<UrlLauncher> m_launcher;
};

// Reads the translations when a dialog is built: they are loaded by then (start-up awaits them).
std::shared_ptr<DialogNotifier> makeDialogNotifier(CellRef ref);
inline const Provider<std::shared_ptr<DialogNotifier>> dialogNotifierProvider{"dialogNotifierProvider",
                                                                              &makeDialogNotifier};

}  // namespace quil
