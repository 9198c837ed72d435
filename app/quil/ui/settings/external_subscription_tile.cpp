/*
 * Lets the user import a subscription from a link or remove it, and shows the outcome on a
 * settings card. A click runs the caller's callback and then spawns a task; the import first waits
 * for the dialog's result, then hands the text to the controller. The waiting is done in static
 * coroutines that hold a guarded pointer to the tile and a share of the controller, so the tile
 * may be destroyed in the meantime. Failures are stored in the tile, while the subscription itself
 * is read from the controller at each rebuild().
 */
#include "app/quil/ui/settings/external_subscription_tile.h"

#include "app/core/async/spawn.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/ui/black_box_shared.h"
#include "app/quil/ui/settings/settings_action_tile.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quil {
namespace {

QLabel* plainText(const QString& text, const TextStyle& style, QRgb color, QWidget* parent) {
    // fromRgba keeps the alpha of the packed colour, which the plain QColor constructor for a QRgb
    // ignores.
    return black_box::plainLabel(text, style, QColor::fromRgba(color), parent);
}

}  // namespace

// The dialog only reports through finish() and never calls the controller. Cancelling passes no
// value and importing passes the text, which is how importFrom() tells a cancelled dialog from an
// empty link.
ExternalSubscriptionDialog::ExternalSubscriptionDialog(std::function<void()> beforeAction, QWidget* parent)
    : DialogView(parent) {
    setObjectName(QStringLiteral("external-subscription-dialog"));
    setFixedWidth(420);
    const QuilTheme theme = quilTheme();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(10);
    column->addWidget(plainText(QStringLiteral("Импорт подписки"), theme.titleLarge, colors::kText, this));
    column->addSpacing(6);
    column->addWidget(plainText(QStringLiteral("Ссылка на подписку"), theme.bodySmall, colors::kSecondaryText, this));
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("external-subscription-url"));
    m_field->setPlaceholderText(QStringLiteral("https://…"));
    m_field->setAccessibleName(QStringLiteral("Ссылка на подписку"));
    m_field->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    column->addWidget(m_field);
    // The navigator focuses a dialog it shows: the field takes it.
    setFocusProxy(m_field);
    column->addSpacing(8);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Отмена"), this);
    m_cancel->setObjectName(QStringLiteral("external-subscription-cancel"));
    setButtonVariant(m_cancel, ButtonVariant::text);
    m_import = new QPushButton(QStringLiteral("Импортировать"), this);
    m_import->setObjectName(QStringLiteral("external-subscription-import"));
    setButtonVariant(m_import, ButtonVariant::filled);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_import);
    column->addLayout(buttons);
    // Wraps a button's action so that the callback runs first. The callback is held by value, so
    // it stays usable after the constructor returns, and it is tested because the default argument
    // is an empty function, which would throw when called.
    const auto act = [beforeAction](std::function<void()> action) {
        return [beforeAction, action = std::move(action)] {
            if (beforeAction) {
                beforeAction();
            }
            action();
        };
    };
    connect(m_cancel, &QPushButton::clicked, this, act([this] { finish(); }));
    connect(m_import, &QPushButton::clicked, this, act([this] { finish(m_field->text()); }));
    // Return is connected without the wrapper, so it closes the dialog with the text but does not
    // run beforeAction.
    connect(m_field, &QLineEdit::returnPressed, this, [this] { finish(m_field->text()); });
}

const QString ExternalSubscriptionTile::kTitle = QStringLiteral("Внешняя подписка");
const QString ExternalSubscriptionTile::kEmpty = QStringLiteral("Импорт серверов по ссылке.");
// The two failure texts below are fallbacks, shown when the controller reports a failure without
// an error text of its own.
const QString ExternalSubscriptionTile::kImported = QStringLiteral("Серверы добавлены.");
const QString ExternalSubscriptionTile::kImportFailed = QStringLiteral("Не удалось импортировать подписку.");
const QString ExternalSubscriptionTile::kRemoveFailed = QStringLiteral("Не удалось удалить подписку.");

ExternalSubscriptionTile::ExternalSubscriptionTile(std::shared_ptr<QuilController> controller,
                                                   std::function<void()> beforeAction, QWidget* parent)
    : SettingsCard(parent), m_controller(std::move(controller)), m_beforeAction(std::move(beforeAction)) {
    setObjectName(QStringLiteral("external-subscription-card"));
    const QuilTheme theme = quilTheme();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_tile = new SettingsActionTile(QStringLiteral("settings-external-subscription"), kTitle, kEmpty,
                                    settingsIcon(SettingsGlyph::link, QColor::fromRgba(colors::kText)), this);
    m_tile->setTrailing(SettingsActionTile::chevron());
    column->addWidget(m_tile);
    m_errorLabel = plainText(QString(), theme.bodySmall, colors::kAccent, this);
    m_errorLabel->setObjectName(QStringLiteral("external-subscription-error"));
    m_errorLabel->setContentsMargins(18, 0, 18, 10);
    column->addWidget(m_errorLabel);
    m_remove = new QPushButton(settingsIcon(SettingsGlyph::remove, QColor::fromRgba(colors::kAccent), 18),
                               QStringLiteral("Удалить подписку"), this);
    m_remove->setObjectName(QStringLiteral("external-subscription-remove"));
    m_remove->setCursor(Qt::PointingHandCursor);
    setButtonVariant(m_remove, ButtonVariant::text);
    auto* removeRow = new QHBoxLayout();
    removeRow->setContentsMargins(10, 0, 10, 10);
    removeRow->addStretch(1);
    removeRow->addWidget(m_remove);
    column->addLayout(removeRow);
    // The callback runs synchronously, before the task is created. A slot cannot await, so the
    // task is handed to spawn().
    connect(m_tile, &QAbstractButton::clicked, this, [this] {
        if (m_beforeAction) {
            m_beforeAction();
        }
        spawn(import());
    });
    connect(m_remove, &QPushButton::clicked, this, [this] {
        if (m_beforeAction) {
            m_beforeAction();
        }
        spawn(remove());
    });
    // Must stay after the widgets are created, since rebuild() dereferences the tile, the error
    // label and the remove button. It also hides the last two when there is nothing to show in
    // them.
    rebuild();
}

QString ExternalSubscriptionTile::countText(std::size_t modes) {
    return QString::number(modes) + QStringLiteral(" серверов после собственных. Участвуют в автоматическом выборе.");
}

// Copies the controller's state and the stored error into the widgets, and can be called at any
// time after construction. While canSelect() is false both actions are disabled but stay in place;
// the remove button is hidden only when there is no subscription. The error is not cleared here,
// so it outlasts controller changes until a new attempt resets it.
void ExternalSubscriptionTile::rebuild() {
    const auto& external = m_controller->externalSnapshot();
    const bool canSelect = m_controller->canSelect();
    m_tile->setSubtitle(external ? countText(external->modes.size()) : kEmpty);
    m_tile->setEnabled(canSelect);
    m_remove->setVisible(external.has_value());
    m_remove->setEnabled(canSelect);
    m_errorLabel->setText(m_error.value_or(QString()));
    m_errorLabel->setVisible(m_error.has_value());
}

void ExternalSubscriptionTile::setError(std::optional<QString> error) {
    m_error = std::move(error);
    rebuild();
}

// Not a coroutine itself: it looks up the navigator and opens the dialog at once, then passes
// everything the wait needs as arguments. Without a navigator the caller still gets a valid task,
// one that has already finished.
QCoro::Task<void> ExternalSubscriptionTile::import() {
    RootNavigator* navigator = RootNavigator::of(this);
    if (!navigator) {
        return []() -> QCoro::Task<void> { co_return; }();
    }
    auto* dialog = new ExternalSubscriptionDialog(m_beforeAction);
    return importFrom(this, m_controller, navigator->showDialog(dialog));
}

// The parameters are taken by value because a coroutine keeps its own copies across suspensions,
// whereas references could dangle. The QPointer turns null when the tile is destroyed, so it has
// to be tested again after each co_await.
QCoro::Task<void> ExternalSubscriptionTile::importFrom(QPointer<ExternalSubscriptionTile> self,
                                                       std::shared_ptr<QuilController> controller,
                                                       SharedFuture<QVariant> link) {
    const QVariant result = co_await link;
    // An invalid variant means the dialog closed without a result; an empty string is valid and
    // goes on to the controller. If the tile went away while the dialog was open, no import is
    // started.
    if (!result.isValid() || !self) {
        co_return;
    }
    // Clears the message of an earlier attempt before the new one runs. A cancelled dialog returns
    // above, so it leaves the old message standing.
    self->setError(std::nullopt);
    const bool imported = co_await controller->importExternalSubscription(result.toString());
    // The import has already ended at this point; with the tile gone, only the report of its
    // outcome is dropped.
    if (!self) {
        co_return;
    }
    if (imported) {
        // The card is not redrawn here. The new server count appears at the next rebuild(), which
        // the settings page calls when its controller reports a change.
        if (RootNavigator* navigator = RootNavigator::of(self)) {
            navigator->showMessage(kImported);
        }
        co_return;
    }
    self->setError(controller->error().value_or(kImportFailed));
}

QCoro::Task<void> ExternalSubscriptionTile::remove() {
    return removal(this, m_controller);
}

// The first line uses the tile without a test: remove() passes a live one, and a QCoro task runs
// at once up to its first suspension. After the co_await the tile may be gone, hence the test
// there. A successful removal shows no message.
QCoro::Task<void> ExternalSubscriptionTile::removal(QPointer<ExternalSubscriptionTile> self,
                                                    std::shared_ptr<QuilController> controller) {
    self->setError(std::nullopt);
    const bool removed = co_await controller->removeExternalSubscription();
    if (self && !removed) {
        self->setError(controller->error().value_or(kRemoveFailed));
    }
}

}  // namespace quil
