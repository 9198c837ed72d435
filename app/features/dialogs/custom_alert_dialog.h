#pragma once

#include "app/features/dialogs/dialog_view.h"
#include "app/core/models/failure_presentation.h"

#include <optional>

class QPushButton;

namespace quil {

class Translations;

// Shows a failure with one OK button, which closes it without a result.
class CustomAlertDialog final : public DialogView {
    Q_OBJECT
public:
    static constexpr int kMessageWidth = 468;

    CustomAlertDialog(std::optional<QString> title, QString message, const Translations& translations,
                      QWidget* parent = nullptr);

    // With a message, the presentation's title is the title; without one, there is no title and
    // the presentation's title is the message.
    static CustomAlertDialog* fromErr(const FailurePresentation& presentation, const Translations& translations);

    const std::optional<QString>& title() const { return m_title; }
    const QString& message() const { return m_message; }
    QPushButton* okButton() const { return m_ok; }

private:
    std::optional<QString> m_title;
    QString m_message;
    QPushButton* m_ok;
};

}  // namespace quil
