#pragma once

#include "app/features/dialogs/dialog_view.h"

#include <QString>

#include <functional>

class QPushButton;
class QTextEdit;

namespace quil {

// Steps the native side asks the user to carry out outside the app: a lead, one command for a
// terminal and a closing line. The native side words them; the app shows them as its own.
struct NativeGuide {
    QString title;
    QString lead;
    QString command;
    QString closing;
};

// A native side's guide as one of the app's dialogs: the command stands apart in a fixed-width,
// selectable box, wrapped anywhere so that all of it shows (a digest has no space to wrap at)
// and copied whole without the breaks. One button closes it.
class NativeGuideDialog final : public DialogView {
    Q_OBJECT
public:
    static constexpr int kTextWidth = 468;
    static inline const QString kClose = QStringLiteral("Закрыть");

    explicit NativeGuideDialog(NativeGuide guide, QWidget* parent = nullptr);

    const NativeGuide& guide() const { return m_guide; }
    QTextEdit* commandBox() const { return m_command; }
    QPushButton* closeButton() const { return m_close; }

private:
    NativeGuide m_guide;
    QTextEdit* m_command;
    QPushButton* m_close;
};

// Shows `guide` over what the user is looking at: the navigator holding the focus (a gate's own
// navigator while it covers the app), else the root navigator. `closed` runs once the dialog is
// closed, or at once when there is no navigator to show it on; the answer says which.
bool showNativeGuide(NativeGuide guide, std::function<void()> closed);

}  // namespace quil
