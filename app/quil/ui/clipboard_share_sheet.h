#pragma once

#include "app/quil/ui/share_sheet.h"

#include <memory>

namespace quil {

class Clipboard;

// The share sheet on Linux, which has none: it puts the text on the clipboard and says so in a
// transient message of the navigator around the asking control, "Ссылка скопирована", or
// "Не удалось скопировать ссылку" when the clipboard refuses it. It opens no window, offers no
// applications and shows nothing when the control lies in no navigator.
class ClipboardShareSheet final : public ShareSheet {
public:
    static const QString kCopied;
    static const QString kCopyFailed;

    explicit ClipboardShareSheet(std::shared_ptr<Clipboard> clipboard);
    void share(const QString& text, QWidget* origin) override;

private:
    std::shared_ptr<Clipboard> m_clipboard;
};

}  // namespace quil
