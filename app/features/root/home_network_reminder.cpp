/*
 * Watches the tunnel's state and the app's lifecycle, asks the native side over a method channel
 * whether a visit is under way, and offers the dialog for it. Both inputs meet in syncPolling,
 * which runs the timer only once authorize has ended; each tick runs check, which claims a visit
 * and passes it through showDialog to afterDialog. The settings card at the end reads and writes
 * the switch over a channel of the same name. Coroutines that wait on a channel hold their own
 * copy of it and a QPointer, which has to be tested after every co_await before the widget is
 * touched.
 */
#include "app/features/root/home_network_reminder.h"

#include "app/core/async/spawn.h"
#include "app/core/container/container.h"
#include "app/core/logging/logger.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/native_messenger.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/view/view_environment.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/ui/black_box_shared.h"
#include "app/quil/ui/settings/settings_card.h"
#include "app/quil/ui/settings/settings_switch_tile.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("HomeNetworkReminder"));
    return instance;
}

QLabel* centredText(const QString& text, const TextStyle& style, QRgb color, QWidget* parent) {
    QLabel* label = black_box::plainLabel(text, style, QColor::fromRgba(color), parent);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

// The messenger and the scheduler are kept as bare pointers, so both have to outlive the reminder
// that uses them; the environment is shared.
HomeNetworkServices HomeNetworkServices::from(Container& container) {
    HomeNetworkServices services;
    services.messenger = installedNativeMessenger();
    services.environment = container.read(viewEnvironmentProvider);
    services.scheduler = &container.scheduler();
    return services;
}

const QString HomeNetworkDialog::kTitle = QStringLiteral("Вы в сердце системы");
const QString HomeNetworkDialog::kText = QStringLiteral("Роутер на посту. Вторая смена не нужна.");
const QString HomeNetworkDialog::kDisconnect = QStringLiteral("Отключить VPN");
const QString HomeNetworkDialog::kSkip = QStringLiteral("Пропустить");

HomeNetworkDialog::HomeNetworkDialog(QWidget* parent) : DialogView(parent) {
    setObjectName(QStringLiteral("home-network-dialog"));
    setFixedWidth(340);
    const QuilTheme theme = quilTheme();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 26, 24, 20);
    column->setSpacing(10);
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("home-network-icon"));
    icon->setPixmap(settingsIcon(SettingsGlyph::router, QColor::fromRgba(colors::kAccent), 40).pixmap(QSize(40, 40)));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    column->addSpacing(4);
    column->addWidget(centredText(kTitle, theme.titleLarge, colors::kText, this));
    column->addWidget(centredText(kText, theme.bodyMedium, colors::kSecondaryText, this));
    column->addSpacing(10);
    auto* disconnect = new QPushButton(kDisconnect, this);
    disconnect->setObjectName(QStringLiteral("home-network-disconnect"));
    disconnect->setCursor(Qt::PointingHandCursor);
    setButtonVariant(disconnect, ButtonVariant::filled);
    column->addWidget(disconnect);
    auto* skip = new QPushButton(kSkip, this);
    skip->setObjectName(QStringLiteral("home-network-skip"));
    skip->setCursor(Qt::PointingHandCursor);
    setButtonVariant(skip, ButtonVariant::text);
    column->addWidget(skip);
    // The bool given to finish is what afterDialog later reads from the QVariant: true asks for
    // the disconnect, false ends the matter there.
    connect(disconnect, &QPushButton::clicked, this, [this] { finish(true); });
    connect(skip, &QPushButton::clicked, this, [this] { finish(false); });
    m_disconnect = disconnect;
    m_skip = skip;
}

const QString HomeNetworkReminder::kUnconfirmed = QStringLiteral("Не удалось подтвердить сеть. VPN оставлен включённым.");

HomeNetworkReminder::HomeNetworkReminder(QWidget* child, QWidget* parent)
    : HomeNetworkReminder(child, nullptr, HomeNetworkServices{}, parent) {}

HomeNetworkReminder::HomeNetworkReminder(QWidget* child, std::shared_ptr<QuilController> controller,
                                         HomeNetworkServices services, QWidget* parent)
    : QWidget(parent), m_child(child), m_controller(std::move(controller)), m_services(std::move(services)) {
    setObjectName(QStringLiteral("HomeNetworkReminder"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    // The channel is made only when all three services are there, and active() tests just the
    // channel. Code that runs behind active() or from start() may therefore use the services
    // without testing them again.
    if (supported && m_services.messenger && m_services.environment && m_services.scheduler) {
        m_channel.emplace(QString::fromLatin1(kChannel), *m_services.messenger, *m_services.scheduler);
        start();
    }
}

HomeNetworkReminder::~HomeNetworkReminder() {
    if (!active()) {
        return;
    }
    // The timer's callback and the controller's listener capture a bare this, so both are dropped
    // before the members go.
    m_poll.cancel();
    m_controllerChanges = {};
    m_channel->setHandler({});
    // Tells the native side the app no longer looks; the reminder is gone by the answer.
    spawn(background(nullptr, *m_channel));
}

// Order matters here: m_resumed is seeded before anything can call syncPolling, and the connection
// is reported before authorize is sent. The first connectionTest cannot start the timer, because
// m_authorized is still false; authorize calls syncPolling again when it ends.
void HomeNetworkReminder::start() {
    m_resumed = m_services.environment->resumed();
    connect(m_services.environment.get(), &ViewEnvironment::lifecycleChanged, this, [this](AppLifecycleState state) {
        m_resumed = state == AppLifecycleState::resumed;
        syncPolling();
    });
    if (m_controller) {
        m_controllerChanges = m_controller->addListener([this] { connectionTest(); });
    }
    // A QPointer is captured instead of this, so a call that comes in after the reminder is gone
    // is answered with false.
    m_channel->setHandler([self = QPointer<HomeNetworkReminder>(this)](MethodCall call) {
        return answerNative(self, std::move(call));
    });
    connectionTest();
    RootNavigator::afterNextPaint(this, [this] { spawn(authorize(this, *m_channel)); });
}

// Serves calls from the native side. An unknown method throws inside the coroutine, so the
// exception reaches whoever awaits the task.
QCoro::Task<Json> HomeNetworkReminder::answerNative(QPointer<HomeNetworkReminder> self, MethodCall call) {
    if (call.method != QStringLiteral("disconnect")) {
        throw MissingHandlerException(call.method);
    }
    // The copied shared_ptr keeps the controller alive across the co_await, even if setController
    // replaces it or the reminder is destroyed meanwhile.
    std::shared_ptr<QuilController> controller = self ? self->m_controller : nullptr;
    if (!controller) {
        co_return false;
    }
    // Refused while another operation runs (a connect included), else a full disconnect.
    const bool done = co_await controller->prepareToExit();
    co_return done;
}

// The same controller again is a no-op, so the listener is not added twice. A null controller
// counts as not connected, which stops the polling.
void HomeNetworkReminder::setController(std::shared_ptr<QuilController> controller) {
    if (controller == m_controller) {
        return;
    }
    m_controller = std::move(controller);
    if (!active()) {
        return;
    }
    m_controllerChanges = m_controller ? m_controller->addListener([this] { connectionTest(); }) : Subscription();
    // Forgetting the last reported value forces a new report. If the old and the new controller
    // are both connected, connectionTest would otherwise compare true with true and return without
    // telling the native side.
    m_connected.reset();
    connectionTest();
}

// A refusal is only logged and polling still begins, since m_authorized means that the call has
// ended, not that it was granted. An exception of another type leaves the coroutine before the
// flag is set, and polling stays off.
QCoro::Task<void> HomeNetworkReminder::authorize(QPointer<HomeNetworkReminder> self, MethodChannel channel) {
    try {
        co_await channel.invoke(QStringLiteral("authorize"));
    } catch (const PlatformException&) {
        logger().warning(QStringLiteral("the native side refused to authorize the reminder"), ErrorPtr::current());
    }
    if (self) {
        self->m_authorized = true;
        self->syncPolling();
    }
}

void HomeNetworkReminder::connectionTest() {
    const bool connected = m_controller && m_controller->state() == TunnelState::connected;
    // An empty m_connected equals neither true nor false, so the first call gets through even when
    // the tunnel is down. After that, a move between two states that are both not connected sends
    // nothing.
    if (m_connected == connected) {
        return;
    }
    // Stored before syncPolling below, which decides by connected().
    m_connected = connected;
    // The channel and the value are parameters, not captures: parameters are copied into the
    // coroutine's frame, while captures would die with this temporary lambda at the end of the
    // statement, before the reply arrives.
    spawn([](MethodChannel channel, bool connected) -> QCoro::Task<void> {
        try {
            co_await channel.invoke(QStringLiteral("connection"), connected);
        } catch (const AppError&) {
            // The native side only records it; nothing here depends on its answer.
        }
    }(*m_channel, connected));
    syncPolling();
}

// Restarts the polling from scratch on each call. Connected at 0 s, it checks at 0, 2 and 4 s; a
// lifecycle signal at 5 s that finds the app resumed checks at once and then at 7 s. Outside the
// condition the timer stays cancelled and the native side is told.
void HomeNetworkReminder::syncPolling() {
    if (!m_authorized) {
        return;
    }
    m_poll.cancel();
    if (m_resumed && connected()) {
        spawn(check(this, *m_channel));
        m_poll = m_services.scheduler->periodic(kPollInterval, [this] { spawn(check(this, *m_channel)); });
    } else {
        markBackground();
    }
}

void HomeNetworkReminder::markBackground() {
    spawn(background(this, *m_channel));
}

// A refused call changes nothing about the dialog: the test after the try runs either way, and it
// reads the connection as it is by then, not as it was when the call was sent.
QCoro::Task<void> HomeNetworkReminder::background(QPointer<HomeNetworkReminder> self, MethodChannel channel) {
    try {
        co_await channel.invoke(QStringLiteral("state"), false);
    } catch (const PlatformException&) {
    }
    // A dialog stays while the app is merely in the background with the VPN on.
    if (self && !self->connected()) {
        self->closeDialog();
    }
}

// Closing counts as a no. m_openVisit and m_dialog are left alone here, because afterDialog clears
// them once the dialog's future completes.
void HomeNetworkReminder::closeDialog() {
    if (m_dialog) {
        m_dialog->finish(false);
    }
}

// One round of polling, in one of two modes. With no open visit it looks for one to claim and
// offer; with one open it only watches whether that visit still lasts. m_checking turns away a
// tick that comes while a slow reply is pending, so two checks cannot claim side by side.
QCoro::Task<void> HomeNetworkReminder::check(QPointer<HomeNetworkReminder> self, MethodChannel channel) {
    if (!self || !self->m_resumed || !self->connected() || self->m_checking) {
        co_return;
    }
    self->m_checking = true;
    // Clears the flag however the check ends, unless the reminder is gone.
    struct Checking {
        // Refers to the parameter in the coroutine's frame, which outlives this local, so the
        // destructor sees whether the reminder still exists at that moment.
        QPointer<HomeNetworkReminder>& self;
        ~Checking() {
            if (self) {
                self->m_checking = false;
            }
        }
    } const checking{self};
    try {
        const Json reply = co_await channel.invoke(QStringLiteral("state"), true);
        // The app may have left the foreground or the tunnel may have dropped during the wait, so
        // the conditions are tested again and a late reply is ignored.
        if (!self || !self->m_resumed || !self->connected()) {
            co_return;
        }
        // Only the JSON value true counts. A missing key gives null and a number or string is
        // unequal to true, so each of them means off; value() would throw on a reply that is no
        // object, hence the test before it.
        const bool enabled = reply.is_object() && reply.value("enabled", Json()) == Json(true);
        if (!self->m_openVisit) {
            const Json visit = reply.is_object() ? reply.value("visit", Json()) : Json();
            // All of this is tested before the claim, so nothing is claimed while the home is
            // covered. The controller is asked directly because m_connected only follows its
            // notifications; it cannot be null here, since connected() was just true.
            if (!visit.is_string() || !enabled || self->m_controller->state() != TunnelState::connected ||
                !RootNavigator::isCurrent(self)) {
                co_return;
            }
            const QString id = QString::fromStdString(visit.get<std::string>());
            // The claim decides: any reply but true ends the check without a dialog, and the wait
            // calls for the same tests once more.
            const Json claimed = co_await channel.invoke(QStringLiteral("claim"), visit);
            if (!self || claimed != Json(true) || !self->m_resumed || !self->connected()) {
                co_return;
            }
            // Set before the dialog opens, so that later checks watch this visit instead of
            // claiming another.
            self->m_openVisit = id;
            // Lowered already here, so that a check started while the dialog opens is not turned
            // away.
            self->m_checking = false;
            self->showDialog(id);
            co_return;
        }
        const Json current = reply.is_object() ? reply.value("currentVisit", Json()) : Json();
        // With visit "a" open, a reply with enabled true and currentVisit "a" keeps the dialog. A
        // currentVisit of "b", a missing one, or enabled false closes it.
        if (!(current.is_string() && QString::fromStdString(current.get<std::string>()) == self->m_openVisit &&
              enabled)) {
            self->closeDialog();
        }
    } catch (const PlatformException&) {
        // The native side could not answer: this check ends, the next one asks again.
    }
}

// The dialog is made without a parent and handed to the navigator; m_dialog only observes it and
// turns null when it is deleted.
void HomeNetworkReminder::showDialog(const QString& visit) {
    RootNavigator* navigator = RootNavigator::of(this);
    if (!navigator) {
        // No dialog means no afterDialog to clear the visit. Left set, it would keep every later
        // check in the watching mode.
        m_openVisit.reset();
        return;
    }
    auto* dialog = new HomeNetworkDialog();
    m_dialog = dialog;
    logger().info(QStringLiteral("offering to switch the VPN off in the service's network"));
    spawn(afterDialog(this, *m_channel, navigator->showDialog(dialog), visit));
}

QCoro::Task<void> HomeNetworkReminder::afterDialog(QPointer<HomeNetworkReminder> self, MethodChannel channel,
                                                   SharedFuture<QVariant> closed, QString visit) {
    const QVariant answer = co_await closed;
    if (!self) {
        co_return;
    }
    // Cleared before the answer is looked at, so the next check can take up a new visit even while
    // the disconnect below is still being confirmed.
    self->m_openVisit.reset();
    self->m_dialog.clear();
    // An invalid QVariant is a dialog closed without either button and counts as no. A yes that
    // arrives while the app is not resumed is dropped as well.
    if (!(answer.isValid() && answer.toBool()) || !self->m_resumed) {
        co_return;
    }
    try {
        const Json confirmed = co_await channel.invoke(QStringLiteral("disconnect"), visit.toStdString());
        // Anything but true, null included, counts as unconfirmed. The message needs the reminder
        // to find the navigator, so without it nothing is shown.
        if (confirmed != Json(true) && self) {
            if (RootNavigator* navigator = RootNavigator::of(self)) {
                navigator->showMessage(kUnconfirmed);
            }
        }
    } catch (const PlatformException&) {
        // Nothing confirmed and nothing to tell: the VPN stays as it is.
    }
}

const QString HomeNetworkReminderSetting::kTitle = QStringLiteral("Напоминать в сети Quil");
const QString HomeNetworkReminderSetting::kDescription =
    QStringLiteral("Предлагать отключить VPN приложения, когда за него отвечает наш роутер.");
const QString HomeNetworkReminderSetting::kLoadFailed = QStringLiteral("Не удалось загрузить настройку.");
const QString HomeNetworkReminderSetting::kSaveFailed =
    QStringLiteral("Не удалось сохранить настройку. Повторите попытку.");

HomeNetworkReminderSetting::HomeNetworkReminderSetting(BinaryMessenger& messenger, Scheduler& scheduler,
                                                       QWidget* parent)
    : SettingsCard(parent), m_channel(QString::fromLatin1(HomeNetworkReminder::kChannel), messenger, scheduler) {
    setObjectName(QStringLiteral("home-network-reminder-card"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_tile = new SettingsSwitchTile(QStringLiteral("home-network-reminder"), kTitle, kDescription,
                                    settingsIcon(SettingsGlyph::router, QColor::fromRgba(colors::kText)), this);
    layout->addWidget(m_tile);
    connect(m_tile, &SettingsSwitchTile::switched, this, [this](bool enabled) { spawn(save(enabled)); });
    // Shows the switch on but disabled until load brings the stored value.
    rebuild();
    spawn(load(this, m_channel));
}

// A failure leaves m_enabled empty, so the switch stays disabled under the error text. A reply
// that is no object still counts as loaded, with the value off.
QCoro::Task<void> HomeNetworkReminderSetting::load(QPointer<HomeNetworkReminderSetting> self, MethodChannel channel) {
    try {
        const Json reply = co_await channel.invoke(QStringLiteral("state"), true);
        if (self) {
            self->m_enabled = reply.is_object() && reply.value("enabled", Json()) == Json(true);
            self->rebuild();
        }
    } catch (const PlatformException&) {
        if (self) {
            self->m_error = kLoadFailed;
            self->rebuild();
        }
    }
}

// Not a coroutine itself: it hands this over as a QPointer and copies the channel, so the returned
// task can outlive the card.
QCoro::Task<void> HomeNetworkReminderSetting::save(bool enabled) {
    return store(this, m_channel, enabled);
}

QCoro::Task<void> HomeNetworkReminderSetting::store(QPointer<HomeNetworkReminderSetting> self, MethodChannel channel,
                                                    bool enabled) {
    // Before a value is loaded, or while another save runs, the request is dropped without a call.
    if (!self || !self->m_enabled || self->m_saving) {
        co_return;
    }
    self->m_saving = true;
    self->m_error.reset();
    // m_enabled still holds the former value, so this puts the switch back and disables it during
    // the save. Moved from off to on, it shows off until the native side answers true.
    self->rebuild();
    try {
        const Json saved = co_await channel.invoke(QStringLiteral("setEnabled"), enabled);
        if (saved != Json(true)) {
            // Thrown to share the handler below with calls the native side refuses.
            throw PlatformException(QStringLiteral("SAVE_FAILED"));
        }
        if (self) {
            self->m_enabled = enabled;
            self->rebuild();
        }
        // Sent only after the save was confirmed, and also when the card is gone by then, since
        // the channel and the value live in the coroutine's frame.
        if (enabled) {
            co_await channel.invoke(QStringLiteral("authorize"));
        }
    } catch (const PlatformException&) {
        if (self) {
            self->m_error = kSaveFailed;
        }
    } catch (...) {
        // The rethrow skips the code after the try, so the switch is released here too; otherwise
        // m_saving would block every later save.
        if (self) {
            self->m_saving = false;
            self->rebuild();
        }
        throw;
    }
    if (self) {
        self->m_saving = false;
        self->rebuild();
    }
}

// Derives what the tile shows from m_enabled, m_saving and m_error, so a change to one of them
// shows only after this has run. An error takes the description's place until the next save clears
// it.
void HomeNetworkReminderSetting::rebuild() {
    m_tile->setChecked(m_enabled.value_or(true));
    m_tile->setSwitchEnabled(m_enabled.has_value() && !m_saving);
    m_tile->setSubtitle(m_error.value_or(kDescription));
}

}  // namespace quil
