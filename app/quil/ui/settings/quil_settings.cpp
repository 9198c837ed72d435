/*
 * Builds the settings page, a title bar above a scrolling column of cards, and keeps it in step
 * with the controller. The constructor creates the cards, leaving out those whose services are
 * absent, and subscribes to the controller at the end. Changes then go round in one direction: a
 * switch asks the controller for a new value, the controller's listener calls rebuild(), and that
 * writes the controller's state back into the widgets. The haptic click is shared by the
 * subscription card and the black box tile.
 */
#include "app/quil/ui/settings/quil_settings.h"

#include "app/core/async/spawn.h"
#include "app/core/container/container.h"
#include "app/core/haptic/haptic_feedback.h"
#include "app/core/platform/native_messenger.h"
#include "app/core/utils/url_launcher_provider.h"
#include "app/core/view/view_environment.h"
#include "app/features/root/home_network_reminder.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/data/http_access_backend.h"
#include "app/quil/data/service_clients_provider.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/ui/access/access_invitation_card.h"
#include "app/quil/ui/black_box_shared.h"
#include "app/quil/ui/quil_haptics.h"
#include "app/quil/ui/settings/external_subscription_tile.h"
#include "app/quil/ui/settings/settings_action_tile.h"
#include "app/quil/ui/settings/settings_switch_tile.h"
#include "app/quil/ui/settings/telegram_proxy_tile.h"
#include "app/quil/ui/share_sheet.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quil {

// Collects what the page and its cards need, so that they do not have to know the container. The
// scheduler is kept as a plain pointer, so it must outlive the returned services and every copy of
// them.
QuilSettingsServices QuilSettingsServices::from(Container& container) {
    QuilSettingsServices services;
    services.environment = container.read(viewEnvironmentProvider);
    services.shareSheet = container.read(shareSheetProvider);
    services.launcher = container.read(urlLauncherProvider);
    services.haptics = container.read(hapticFeedbackProvider);
    // A factory, not a backend: each call makes a new HttpAccessBackend. The service clients are
    // read once, here, and shared by all the backends it makes, and the captured scheduler pointer
    // is dereferenced at each call.
    services.accessBackend = [clients = container.read(serviceClientsProvider), scheduler = &container.scheduler()] {
        return std::make_shared<HttpAccessBackend>(HttpAccessBackend::defaultBase(), clients, *scheduler);
    };
    services.messenger = installedNativeMessenger();
    services.scheduler = &container.scheduler();
    return services;
}

const QString QuilSettings::kTitle = QStringLiteral("Настройки");

// The controller is required, but access may be null, which leaves out the two cards built on it,
// and onBlackBox may be empty, which disables its tile. The arguments are moved into the members
// first, so the body must use m_controller and its siblings: the parameters are empty by then.
QuilSettings::QuilSettings(std::shared_ptr<QuilController> controller, std::shared_ptr<PersonalAccess> access,
                           std::function<void()> onBlackBox, QuilSettingsServices services, QWidget* parent)
    : QWidget(parent),
      m_controller(std::move(controller)),
      m_access(std::move(access)),
      m_onBlackBox(std::move(onBlackBox)),
      m_services(std::move(services)) {
    setObjectName(QStringLiteral("quil-settings"));
    const QuilTheme theme = quilTheme();
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("title-bar"));
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 8, 12, 8);
    barRow->setSpacing(8);
    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("back"));
    back->setIcon(black_box::icon(black_box::Glyph::arrowBack, QColor::fromRgba(colors::kText)));
    back->setToolTip(QStringLiteral("Назад"));
    back->setAccessibleName(QStringLiteral("Назад"));
    back->setAutoRaise(true);
    connect(back, &QToolButton::clicked, this, [this] {
        // pop() removes whichever page is on top. The comparison keeps a late click, made when
        // this page is no longer the top one, from closing another page.
        if (RootNavigator* navigator = RootNavigator::of(this); navigator && navigator->topPage() == this) {
            navigator->pop();
        }
    });
    barRow->addWidget(back);
    auto* title = new QLabel(kTitle, bar);
    title->setFont(theme.titleLarge.font());
    barRow->addWidget(title, 1);
    page->addWidget(bar);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("settings-scroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Lets the content follow the width of the viewport. The centring below depends on it, and
    // with the horizontal bar switched off there would be no way to reach content that is too
    // wide.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setThinScrollBar(m_scroll);
    page->addWidget(m_scroll, 1);

    // Created without a parent, because setWidget() below takes ownership of it. Its layout is
    // filled before that call.
    auto* content = new QWidget;
    auto* centre = new QHBoxLayout(content);
    centre->setContentsMargins(22, 22, 22, 22);
    auto* columnWidget = new QWidget(content);
    columnWidget->setMaximumWidth(kMostWidth);
    centre->addStretch(1);
    // The stretches of 1, 1000 and 1 give the column 1000 of 1002 parts of the width, so it fills
    // a narrow window almost entirely. Once it reaches kMostWidth, the surplus goes to the two
    // sides equally and the column stays centred.
    centre->addWidget(columnWidget, 1000);
    centre->addStretch(1);
    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // Both cards work on the same shared access object, so they are either both present or both
    // absent.
    if (m_access) {
        m_invitation = new AccessInvitationCard(m_access, m_services.environment, m_services.shareSheet, columnWidget);
        column->addWidget(m_invitation);
        m_proxy = new TelegramProxyTile(m_access, m_services, columnWidget);
        column->addWidget(m_proxy);
    }

    auto* switches = new SettingsCard(columnWidget);
    switches->setObjectName(QStringLiteral("transport-settings-card"));
    auto* switchColumn = new QVBoxLayout(switches);
    switchColumn->setContentsMargins(0, 4, 0, 4);
    switchColumn->setSpacing(0);
    m_automatic = new SettingsSwitchTile(
        QStringLiteral("automatic-transport-selection"), QStringLiteral("Автовыбор протокола"),
        QStringLiteral("Подбирает протокол для текущей сети. Ручной выбор выключает автовыбор."), {}, switches);
    m_technical = new SettingsSwitchTile(
        QStringLiteral("show-technical-modes"), QStringLiteral("Технические режимы"),
        QStringLiteral("Показывать альтернативные способы подключения в списке режимов."), {}, switches);
    switchColumn->addWidget(m_automatic);
    switchColumn->addWidget(m_technical);
    column->addWidget(switches);
    // Both switch handlers hold their own share of the controller and do not capture the page.
    // They only request the change: what the switch finally shows is set by rebuild() from the
    // controller's value.
    connect(m_automatic, &SettingsSwitchTile::switched, this,
            [controller = m_controller](bool on) { spawn(controller->setAutomaticTransportSelection(on)); });
    connect(m_technical, &SettingsSwitchTile::switched, this,
            [controller = m_controller](bool on) { spawn(controller->setShowTechnicalModes(on)); });

    // Starts without text and is shown or hidden by rebuild(). It carries the controller's
    // settingsError(), separate from the error that the subscription card keeps for itself.
    m_settingsError = black_box::plainLabel({}, theme.bodySmall, QColor::fromRgba(colors::kAccent), columnWidget);
    m_settingsError->setObjectName(QStringLiteral("settings-save-error"));
    m_settingsError->setContentsMargins(18, 0, 18, 0);
    column->addWidget(m_settingsError);

    // The click is passed as a callback, so the card needs no access to the haptics service.
    m_external = new ExternalSubscriptionTile(m_controller, [this] { selectionClick(); }, columnWidget);
    column->addWidget(m_external);

    // The setting takes its messenger and scheduler by reference, so both pointers are tested
    // before they are dereferenced. If either is null, or the reminder is not supported, the
    // column simply continues with the next card.
    if (HomeNetworkReminder::supported && m_services.messenger && m_services.scheduler) {
        m_homeNetwork = new HomeNetworkReminderSetting(*m_services.messenger, *m_services.scheduler, columnWidget);
        column->addWidget(m_homeNetwork);
    }

    auto* blackBoxCard = new SettingsCard(columnWidget);
    auto* blackBoxColumn = new QVBoxLayout(blackBoxCard);
    blackBoxColumn->setContentsMargins(0, 0, 0, 0);
    m_blackBox = new SettingsActionTile(QStringLiteral("settings-black-box"), QStringLiteral("Чёрный ящик"),
                                        QStringLiteral("Закрытый раздел для диагностики и обращений."),
                                        black_box::icon(black_box::Glyph::lock, QColor::fromRgba(colors::kText), 22),
                                        blackBoxCard);
    m_blackBox->setTrailing(SettingsActionTile::chevron());
    // The tile stays visible without a handler but cannot be clicked. The slot below tests the
    // handler again, since calling an empty std::function throws.
    m_blackBox->setEnabled(static_cast<bool>(m_onBlackBox));
    blackBoxColumn->addWidget(m_blackBox);
    column->addWidget(blackBoxCard);
    connect(m_blackBox, &QAbstractButton::clicked, this, [this] {
        if (m_onBlackBox) {
            selectionClick();
            m_onBlackBox();
        }
    });
    // Takes up the spare height when the cards are shorter than the viewport, so they stay at the
    // top at their own heights instead of being spread out.
    column->addStretch(1);
    m_scroll->setWidget(content);

    // Comes last because rebuild() dereferences widgets created throughout the constructor. The
    // listener captures the page, so its subscription is held in a member and is tied to the
    // page's lifetime. The direct call that follows fills in the first state without waiting for a
    // change.
    m_controllerChanges = m_controller->addListener([this] { rebuild(); });
    rebuild();
}

QuilSettings::~QuilSettings() = default;

// Reads from the controller and writes to the widgets, never the other way. Both switches are
// locked while canSelect() is false, yet still show the current values. The access, proxy and home
// network cards are not touched here.
void QuilSettings::rebuild() {
    const bool canSelect = m_controller->canSelect();
    m_automatic->setChecked(m_controller->automaticTransportSelection());
    m_automatic->setSwitchEnabled(canSelect);
    m_technical->setChecked(m_controller->showTechnicalModes());
    m_technical->setSwitchEnabled(canSelect);
    const auto& error = m_controller->settingsError();
    m_settingsError->setText(error.value_or(QString()));
    m_settingsError->setVisible(error.has_value());
    // The subscription card does not listen to the controller itself, so without this call its
    // server count and its buttons would go stale.
    m_external->rebuild();
}

void QuilSettings::selectionClick() const {
    if (m_services.haptics) {
        // The wrapper is made for this one click, and its result is dropped on purpose: the action
        // that follows does not depend on the feedback. Without a haptics service the click is
        // silently skipped.
        static_cast<void>(QuilHaptics(m_services.haptics).selectionClick());
    }
}

}  // namespace quil
