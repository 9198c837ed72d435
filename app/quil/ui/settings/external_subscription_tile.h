#pragma once

#include "app/core/async/stream.h"
#include "app/features/dialogs/dialog_view.h"
#include "app/quil/ui/settings/settings_card.h"

#include <qcoro/qcorotask.h>

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quil {

class QuilController;
class SettingsActionTile;

// Asks for the link of an external subscription. "Импортировать" and Return close it with the
// text exactly as typed (an empty text too); "Отмена" closes it without a result.
class ExternalSubscriptionDialog final : public DialogView {
    Q_OBJECT
public:
    // `beforeAction` runs before each button's action (the selection click).
    explicit ExternalSubscriptionDialog(std::function<void()> beforeAction = {}, QWidget* parent = nullptr);

    QLineEdit* field() const { return m_field; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* importButton() const { return m_import; }

private:
    QLineEdit* m_field;
    QPushButton* m_cancel;
    QPushButton* m_import;
};

// The settings page's external subscription: its state, the import through the link dialog and
// the removal, both through the controller; failures show under the tile and a success of the
// import says "Серверы добавлены." for 4 s. Work started here runs on when the page closes.
class ExternalSubscriptionTile final : public SettingsCard {
    Q_OBJECT
public:
    static const QString kTitle;
    static const QString kEmpty;
    static const QString kImported;
    static const QString kImportFailed;
    static const QString kRemoveFailed;

    // `beforeAction` runs before each action (the selection click).
    ExternalSubscriptionTile(std::shared_ptr<QuilController> controller, std::function<void()> beforeAction,
                             QWidget* parent = nullptr);

    // "N серверов после собственных. Участвуют в автоматическом выборе.", the same words for every N.
    static QString countText(std::size_t modes);

    const std::optional<QString>& error() const { return m_error; }
    SettingsActionTile* tile() const { return m_tile; }
    QPushButton* removeButton() const { return m_remove; }
    QLabel* errorLabel() const { return m_errorLabel; }
    void rebuild();

    QCoro::Task<void> import();
    QCoro::Task<void> remove();

private:
    static QCoro::Task<void> importFrom(QPointer<ExternalSubscriptionTile> self, std::shared_ptr<QuilController> controller,
                                        SharedFuture<QVariant> link);
    static QCoro::Task<void> removal(QPointer<ExternalSubscriptionTile> self, std::shared_ptr<QuilController> controller);
    void setError(std::optional<QString> error);

    std::shared_ptr<QuilController> m_controller;
    std::function<void()> m_beforeAction;
    std::optional<QString> m_error;
    SettingsActionTile* m_tile;
    QLabel* m_errorLabel;
    QPushButton* m_remove;
};

}  // namespace quil
