/*
 * Builds an alert with one message and an OK button. The factory decides which part of a failure
 * becomes the heading and which the body, and the constructor fills the shared dialog frame with
 * them.
 */
#include "app/features/dialogs/custom_alert_dialog.h"

#include "app/features/dialogs/dialog_layout.h"
#include "app/gen/translations.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

namespace quil {

CustomAlertDialog::CustomAlertDialog(std::optional<QString> title, QString message,
                                     const Translations& translations, QWidget* parent)
    : DialogView(parent), m_title(std::move(title)), m_message(std::move(message)) {
    setObjectName(QStringLiteral("CustomAlertDialog"));
    // Only the frame object is local: the widgets and layouts it creates belong to the dialog and
    // outlive it.
    DialogLayout layout(this, m_title);

    auto* text = new QLabel(m_message);
    text->setObjectName(QStringLiteral("message"));
    text->setWordWrap(true);
    text->setLayoutDirection(Qt::LeftToRight);
    // A fixed width is also the minimum width, which setContent copies to the scroll area.
    text->setFixedWidth(kMessageWidth);
    layout.setContent(text);

    m_ok = layout.addAction(translations.common().ok());
    connect(m_ok, &QPushButton::clicked, this, [this]() { finish(); });
}

CustomAlertDialog* CustomAlertDialog::fromErr(const FailurePresentation& presentation, const Translations& translations) {
    if (presentation.message) {
        return new CustomAlertDialog(presentation.type, *presentation.message, translations);
    }
    return new CustomAlertDialog(std::nullopt, presentation.type, translations);
}

}  // namespace quil
