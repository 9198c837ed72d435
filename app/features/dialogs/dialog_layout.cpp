/*
 * Arranges a dialog as one column: an optional heading, a scroll area and a row of buttons. The
 * object holds plain pointers into the dialog's widget tree, so it can be a short-lived local.
 * Each dialog calls setContent once, because that call also places the button row; buttons may be
 * added before or after it.
 */
#include "app/features/dialogs/dialog_layout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quil {

DialogLayout::DialogLayout(QWidget* dialog, const std::optional<QString>& title)
    : m_dialog(dialog), m_column(new QVBoxLayout(dialog)), m_actions(new QHBoxLayout()) {
    if (title) {
        auto* heading = new QLabel(*title, dialog);
        heading->setObjectName(QStringLiteral("title"));
        // The app's fonts are sized in pixels, where pointSize() is -1: a title four points
        // larger than the body would then be three points high.
        QFont font = heading->font();
        // A 14 pixel font gives a 19 pixel title.
        if (font.pixelSize() > 0) {
            font.setPixelSize(font.pixelSize() + 5);
        } else {
            font.setPointSizeF(font.pointSizeF() + 4);
        }
        heading->setFont(font);
        m_column->addWidget(heading);
    }
    // The stretch comes first and takes the spare width, which pushes later buttons to the right.
    m_actions->addStretch();
}

void DialogLayout::setContent(QWidget* content) {
    auto* scroll = new QScrollArea(m_dialog);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumWidth(content->minimumWidth());
    scroll->setWidget(content);
    m_column->addWidget(scroll);
    // Until this call the row has no parent layout and its buttons are not positioned.
    m_column->addLayout(m_actions);
}

QPushButton* DialogLayout::addAction(const QString& label) {
    auto* button = new QPushButton(label, m_dialog);
    button->setFlat(true);
    m_actions->addWidget(button);
    return button;
}

}  // namespace quil
