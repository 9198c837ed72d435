/*
 * Gives dialogs a painted background and passes their result to the navigator.
 */
#include "app/features/dialogs/dialog_view.h"

namespace quil {

DialogView::DialogView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_StyledBackground);
    setAutoFillBackground(true);
}

void DialogView::finish(QVariant result) {
    // Emptied before the call, so a nested finish does nothing.
    if (auto closer = std::exchange(m_closer, nullptr)) {
        closer(std::move(result));
    }
}

}  // namespace quil
