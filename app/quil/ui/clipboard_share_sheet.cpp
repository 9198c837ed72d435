/*
 * Shares a text by writing it to the clipboard and then telling the user the outcome through the
 * navigator around the asking widget. The outcome starts as success and changes only when the
 * write throws, so the message must come after the attempt.
 */
#include "app/quil/ui/clipboard_share_sheet.h"

#include "app/core/logging/logger.h"
#include "app/core/utils/clipboard.h"
#include "app/core/utils/clipboard_provider.h"
#include "app/features/root/root_navigator.h"

#include <exception>

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("ClipboardShareSheet"), LoggerGroup::application);
    return instance;
}

}  // namespace

const QString ClipboardShareSheet::kCopied = QStringLiteral("Ссылка скопирована");
const QString ClipboardShareSheet::kCopyFailed = QStringLiteral("Не удалось скопировать ссылку");

ClipboardShareSheet::ClipboardShareSheet(std::shared_ptr<Clipboard> clipboard) : m_clipboard(std::move(clipboard)) {}

void ClipboardShareSheet::share(const QString& text, QWidget* origin) {
    QString outcome = kCopied;
    try {
        m_clipboard->setText(text);
    } catch (const std::exception&) {
        // Neither the text (an invitation link is a credential of sorts) nor the error goes to the log.
        logger().warning(QStringLiteral("the clipboard refused the shared text"));
        outcome = kCopyFailed;
    }
    // A null origin or one outside a navigator only loses the message; the text has been offered
    // to the clipboard by then.
    if (auto* navigator = origin ? RootNavigator::of(origin) : nullptr) {
        navigator->showMessage(outcome);
    }
}

std::shared_ptr<ShareSheet> makeShareSheet(CellRef ref) {
    return std::make_shared<ClipboardShareSheet>(ref.read(clipboardProvider));
}

}  // namespace quil
