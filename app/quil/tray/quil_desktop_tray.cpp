/*
 * Turns the state of the tunnel controller and of the address lookups into a tray menu, a tooltip
 * and an emphasis flag, and turns menu keys back into controller calls. Nothing is published
 * before `start` has initialised the port and attached the two listeners. From then on a change
 * leads to `refresh`, which runs one `publish` loop at a time; the loop compares `signature` with
 * the last one delivered and sends a rebuilt menu only when they differ. Clicks come in through
 * `activate`, which runs one action at a time and then refreshes. After `dispose` the listeners
 * are gone and `refresh` does nothing.
 */
#include "app/quil/tray/quil_desktop_tray.h"

#include "app/core/async/spawn.h"
#include "app/quil/domain/public_ip_controller.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/domain/vpn_mode.h"
#include "app/quil/tray/tray_port.h"
#include "app/quil/ui/home/native_server_picker.h"
#include "app/quil/ui/home/transport_wheel_choice.h"

#include <nlohmann/json.hpp>

#include <QDateTime>

#include <set>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

const QString kVlessWs = QStringLiteral("vless-ws");

// The tray knows the logical modes by id alone, whatever their origin.
bool isSmartId(const QString& id) {
    return id == QuilLogicalModes::smartId || id == QStringLiteral("smart");
}

bool isDynamicId(const QString& id) {
    return id == QuilLogicalModes::dynamicId || id == QStringLiteral("dynamic");
}

Json text(const QString& value) {
    return value.toStdString();
}

Json textOrNull(const std::optional<QString>& value) {
    return value ? text(*value) : Json(nullptr);
}

QString jsonText(const Json& value) {
    return QString::fromStdString(value.dump());
}

TrayMenuItem item(const QString& key, TrayMenuItemType type, QString label) {
    return TrayMenuItem::make(key, type, std::move(label));
}

// The first `most` code points of `text`; a character outside the Basic Multilingual Plane is one.
QString firstCodePoints(const QString& text, int most) {
    // `end` counts UTF-16 units while `count` counts characters, so a surrogate pair is never cut
    // in half. With a limit of 2, "a😀b" moves `end` from 0 to 1 to 3 and yields "a😀". An unpaired
    // surrogate counts as one character.
    qsizetype end = 0;
    for (int count = 0; count < most && end < text.size(); ++count) {
        end += (text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate()) ? 2 : 1;
    }
    return text.left(end);
}

}  // namespace

QuilDesktopTray::QuilDesktopTray(std::shared_ptr<QuilController> controller,
                                 std::shared_ptr<PublicIpController> addresses, std::shared_ptr<TrayPort> port,
                                 Callbacks callbacks)
    : m_controller(std::move(controller)), m_addresses(std::move(addresses)), m_port(std::move(port)),
      m_callbacks(std::move(callbacks)) {}

QuilDesktopTray::~QuilDesktopTray() = default;

QString QuilDesktopTray::status() const {
    switch (m_controller->state()) {
        case TunnelState::disconnected: return QStringLiteral("VPN отключён");
        case TunnelState::connecting: return QStringLiteral("Подключение…");
        case TunnelState::connected: return QStringLiteral("VPN подключён");
        case TunnelState::disconnecting: return QStringLiteral("Отключение…");
        case TunnelState::failed: return QStringLiteral("Не удалось подключиться");
    }
    // Reached only by a state value outside the listed ones; it reads as disconnected.
    return QStringLiteral("VPN отключён");
}

// Until the controller is initialised the loading text replaces the tunnel state, even if a tunnel
// is already up. The mode name is added only while connected, and only if it is not empty.
QString QuilDesktopTray::menuStatus() const {
    if (!m_controller->initialized()) {
        return QStringLiteral("Загрузка режимов…");
    }
    const auto& active = m_controller->activeMode();
    if (m_controller->state() == TunnelState::connected && active && !active->name().isEmpty()) {
        return status() + QStringLiteral(" · ") + active->name();
    }
    return status();
}

// The active mode wins over the selected one, so the tray names what the tunnel runs rather than
// what was picked last. A selected id that is missing from the mode list gives no mode.
std::optional<VpnMode> QuilDesktopTray::namedMode() const {
    if (m_controller->activeMode()) {
        return m_controller->activeMode();
    }
    const auto& selected = m_controller->selectedId();
    if (!selected) {
        return std::nullopt;
    }
    // Over the mode limit the menu offers nothing; the controller's gate shows the failure.
    for (const VpnMode& mode : m_controller->modesOrNone()) {
        if (mode.id() == *selected) {
            return mode;
        }
    }
    return std::nullopt;
}

QString QuilDesktopTray::toolTip() const {
    QString text = QStringLiteral("Quilmar · ") + status();
    if (const auto mode = namedMode()) {
        text += QStringLiteral(" · ") + mode->name();
    }
    // The cut is made after the mode name is appended, so a long name loses its tail while the
    // status in front survives.
    return firstCodePoints(text, kMostToolTipCodePoints);
}

// A fingerprint of displayed state that lets `publish` skip needless updates. A change in a value
// not listed here does not by itself cause an update, so a new value shown in the menu or tooltip
// belongs here too.
QString QuilDesktopTray::signature() const {
    const QuilController& c = *m_controller;
    const QStringList available = c.availableTransportIds();
    const auto transport = c.currentTransportId().value_or(c.manualTransport());
    Json offered = Json::array();
    for (const TransportWheelChoice& choice : transportWheelChoices()) {
        // One flag per wheel choice, in wheel order, so the position tells which transport became
        // available or went away.
        offered.push_back(available.contains(choice.id));
    }
    // JSON keeps neighbouring fields apart: "ab" next to "c" differs from "a" next to "bc", which
    // plain joining would confuse. It also keeps a missing id (null) distinct from an empty one.
    Json signature = Json::array({text(tunnelStateName(c.state())), c.initialized(), c.busy(),
                                  textOrNull(c.selectedId()),
                                  c.activeMode() ? text(c.activeMode()->id()) : Json(nullptr),
                                  c.activeMode() ? text(c.activeMode()->name()) : Json(nullptr),
                                  c.showTechnicalModes(), text(transport), c.canSelectTransport(), offered});
    // The pairs follow the list order, so a rename or a reordering alters the signature as well as
    // an added or removed mode.
    for (const VpnMode& mode : c.visibleModes()) {
        signature.push_back(Json::array({text(mode.id()), text(mode.name())}));
    }
    signature.push_back(text(m_addresses->vpnValue().label()));
    signature.push_back(text(m_addresses->directValue().label()));
    return jsonText(signature);
}

// Builds the menu from current state without touching the remembered ids; `stableMenu` assigns
// those afterwards. The keys set here are the strings that `act` parses, so both must change
// together.
TrayMenu QuilDesktopTray::buildMenu() const {
    const QuilController& c = *m_controller;
    const bool connected = c.state() == TunnelState::connected;
    TrayMenu menu;

    TrayMenuItem statusItem = item(QStringLiteral("status"), TrayMenuItemType::normal, menuStatus());
    statusItem.disabled = true;
    menu.push_back(std::move(statusItem));

    // Once initialised and connected, the status line already carries the active mode's name, so a
    // separate line would repeat it.
    if (const auto current = namedMode(); current && !(c.initialized() && connected)) {
        TrayMenuItem currentItem = item(QStringLiteral("current"), TrayMenuItemType::normal, current->name());
        currentItem.disabled = true;
        menu.push_back(std::move(currentItem));
    }

    const auto address = [](const QString& key, const QString& prefix, const PublicIpValue& value) {
        TrayMenuItem entry = item(key, TrayMenuItemType::normal, prefix + value.label());
        if (value.address()) {
            entry.toolTip = QStringLiteral("Нажмите, чтобы скопировать IP");
        }
        // Clickability follows the status, not the presence of an address: an entry may have the
        // tooltip and still be disabled.
        entry.disabled = value.status() != PublicIpStatus::available;
        return entry;
    };
    menu.push_back(address(QStringLiteral("ip:vpn"), QStringLiteral("Через VPN: "), m_addresses->vpnValue()));
    menu.push_back(address(QStringLiteral("ip:direct"), QStringLiteral("Напрямую: "), m_addresses->directValue()));
    menu.push_back(TrayMenuItem::separator());

    QString toggleLabel = QStringLiteral("Подключить VPN");
    // Retry is tested before `connected`, so a disconnect that can be retried gets its own label
    // even if the state still reads connected.
    if (c.canRetryDisconnect()) {
        toggleLabel = QStringLiteral("Повторить отключение VPN");
    } else if (connected) {
        toggleLabel = QStringLiteral("Отключить VPN");
    }
    TrayMenuItem toggle = item(QStringLiteral("toggle"), TrayMenuItemType::normal, toggleLabel);
    toggle.disabled = !c.canToggle();
    menu.push_back(std::move(toggle));

    // Shared by the mode and server submenus: both stay visible but disabled when selection is
    // blocked or there are no modes.
    const bool cannotSelect = !c.canSelect() || c.modesOrNone().empty();
    const auto& selectedId = c.selectedId();
    TrayMenuItem modes = item(QStringLiteral("modes"), TrayMenuItemType::submenu, QStringLiteral("Выбрать режим"));
    modes.disabled = cannotSelect;
    for (const VpnMode& mode : c.visibleModes()) {
        if (!isSmartId(mode.id()) && !isDynamicId(mode.id())) {
            continue;
        }
        TrayMenuItem entry = item(QStringLiteral("mode:") + mode.id(), TrayMenuItemType::checkbox, mode.name());
        // A chosen server routes like Dynamic, so Dynamic shows checked.
        entry.checked = isDynamicId(mode.id()) ? (selectedId && !isSmartId(*selectedId))
                                               : (selectedId && *selectedId == mode.id());
        modes.submenu.push_back(std::move(entry));
    }
    menu.push_back(std::move(modes));

    TrayMenuItem servers = item(QStringLiteral("servers"), TrayMenuItemType::submenu, QStringLiteral("Выбрать сервер"));
    servers.disabled = cannotSelect;
    for (const VpnMode& mode : NativeServerPicker::choices(c.visibleModes(), c.showTechnicalModes())) {
        TrayMenuItem entry = item(QStringLiteral("server:") + mode.id(), TrayMenuItemType::checkbox, mode.name());
        entry.checked = selectedId && *selectedId == mode.id();
        servers.submenu.push_back(std::move(entry));
    }
    menu.push_back(std::move(servers));

    const auto selected = c.selected();
    // The transport submenu is left out entirely, not just disabled, unless the selected mode has
    // a manual transport and something is connectable.
    if (selected && selected->hasManualTransport() && !c.connectableTransports().isEmpty()) {
        const QStringList available = c.availableTransportIds();
        const QString current = c.currentTransportId().value_or(c.manualTransport());
        TrayMenuItem transports = item(QStringLiteral("transports"), TrayMenuItemType::submenu, QStringLiteral("Транспорт"));
        transports.disabled = !c.canSelectTransport() || available.isEmpty();
        for (const TransportWheelChoice& choice : transportWheelChoices()) {
            // Two levels of filtering: a transport that is not connectable is hidden, while a
            // connectable one that is not available now is listed but disabled.
            if (!c.connectableTransports().contains(choice.id)) {
                continue;
            }
            TrayMenuItem entry = item(QStringLiteral("transport:") + choice.id, TrayMenuItemType::checkbox,
                                      choice.id == kVlessWs ? QStringLiteral("VLESS WS / TLS") : choice.label);
            entry.checked = choice.id == current;
            entry.disabled = !available.contains(choice.id);
            transports.submenu.push_back(std::move(entry));
        }
        menu.push_back(std::move(transports));
    }

    menu.push_back(TrayMenuItem::separator());
    menu.push_back(item(QStringLiteral("show"), TrayMenuItemType::normal, QStringLiteral("Открыть Quilmar")));
    menu.push_back(item(QStringLiteral("guide"), TrayMenuItemType::normal, QStringLiteral("Руководство")));
    menu.push_back(TrayMenuItem::separator());
    TrayMenuItem quit = item(QStringLiteral("quit"), TrayMenuItemType::normal, QStringLiteral("Выйти"));
    quit.disabled = c.busy();
    menu.push_back(std::move(quit));
    return menu;
}

// Gives each keyed entry the same id in every rebuilt menu, so an id keeps its meaning when
// entries around it come and go. Entries without a key get an id for this build only.
TrayMenu QuilDesktopTray::stableMenu(TrayMenu menu) {
    // Seeded with every remembered id, including those whose key is absent from this menu.
    // Otherwise a new entry could take the id of one that later returns.
    std::set<int> inUse;
    for (const auto& [key, id] : m_stableIds) {
        inUse.insert(id);
    }
    constexpr std::size_t kIdCount = TrayMenuItem::kLastId - TrayMenuItem::kFirstId + 1;
    const auto freshId = [&inUse](int provisional) {
        // Besides reporting the limit, this check guarantees that the search below ends: with
        // every id taken, it would circle forever.
        if (inUse.size() >= kIdCount) {
            throw StateError(kIdLimit);
        }
        // The search starts at the entry's own id if that is in range, otherwise at the first id,
        // and wraps at the end. If the range were 1 to 5 with 4 and 5 taken, a provisional 4 would
        // step to 5, then to 1.
        int id = provisional < TrayMenuItem::kFirstId || provisional > TrayMenuItem::kLastId ? TrayMenuItem::kFirstId
                                                                                            : provisional;
        while (inUse.contains(id)) {
            id = id >= TrayMenuItem::kLastId ? TrayMenuItem::kFirstId : id + 1;
        }
        inUse.insert(id);
        return id;
    };
    const std::function<void(TrayMenu&)> walk = [&](TrayMenu& items) {
        for (TrayMenuItem& entry : items) {
            if (entry.key) {
                const auto found = m_stableIds.find(*entry.key);
                if (found != m_stableIds.end()) {
                    entry.id = found->second;
                } else {
                    entry.id = freshId(entry.id);
                    // Remembered at once, so a second entry with the same key in this menu would
                    // receive the same id.
                    m_stableIds.emplace(*entry.key, entry.id);
                }
            } else {
                entry.id = freshId(entry.id);
            }
            walk(entry.submenu);
        }
    };
    walk(menu);
    return menu;
}

TrayMenu QuilDesktopTray::menu() {
    return stableMenu(buildMenu());
}

// Merges bursts of requests: while a publication runs, a further call only sets the flag and gets
// the same future, and the running loop makes another pass. Before `start` has finished with the
// port, and after disposal, the result is an already completed future.
SharedFuture<void> QuilDesktopTray::refresh() {
    if (m_disposed || !m_started) {
        return SharedFuture<void>::completed();
    }
    m_refreshRequested = true;
    if (m_publication && !m_publication->isReady()) {
        return *m_publication;
    }
    m_publication = SharedFuture<void>::fromTask(publish(shared_from_this()));
    return *m_publication;
}

QCoro::Task<void> QuilDesktopTray::publish(Self self) {
    while (self->m_refreshRequested && !self->m_disposed) {
        // Cleared before the state is read. A change that arrives during the awaited update sets
        // it again and earns another pass; clearing it afterwards would lose that change.
        self->m_refreshRequested = false;
        const QString signature = self->signature();
        if (signature == self->m_lastSignature) {
            continue;
        }
        const QString toolTip = self->toolTip();
        TrayMenu menu = self->menu();
        const bool emphasized = self->m_controller->initialized() && self->m_controller->state() == TunnelState::connected;
        co_await self->m_port->update(std::move(menu), toolTip, emphasized);
        // Stored only after the port has accepted the update, so a failed one is tried again at
        // the next refresh. It is the signature taken before the wait, so changes made meanwhile
        // still show as a difference.
        self->m_lastSignature = signature;
    }
}

// Used by the listeners, which do not wait for the result: a failure goes to the error callback,
// or is dropped if none is set. Holding `self` by value keeps the tray alive until the refresh
// ends.
QCoro::Task<void> QuilDesktopTray::refreshReporting(Self self) {
    ErrorPtr failure;
    try {
        co_await self->refresh();
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (failure && self->m_callbacks.error) {
        self->m_callbacks.error(failure);
    }
}

// Runs on every controller change but acts only when the route key differs, so unrelated changes
// do not restart the address lookups.
void QuilDesktopTray::syncIpRoute() {
    const QuilController& c = *m_controller;
    Json connectedAt = nullptr;
    if (c.connectedAt()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.connectedAt()->time_since_epoch()).count();
        connectedAt = text(QDateTime::fromMSecsSinceEpoch(ms).toString(Qt::ISODateWithMs));
    }
    // The connection time is part of the key, so reconnecting with the same mode and transport
    // still counts as a new route.
    const Json key = Json::array({text(tunnelStateName(c.state())), connectedAt,
                                  c.activeMode() ? text(c.activeMode()->configurationFingerprint()) : Json(nullptr),
                                  textOrNull(c.selectedId()), textOrNull(c.currentTransportId())});
    const QString routeKey = jsonText(key);
    if (routeKey == m_lastRouteKey) {
        return;
    }
    m_lastRouteKey = routeKey;
    // Covers only the two transitional tunnel states and is separate from the controller's own
    // `busy()`.
    const bool busy = c.state() == TunnelState::connecting || c.state() == TunnelState::disconnecting;
    m_addresses->routeChanged(c.state() == TunnelState::connected, routeKey, busy);
    (void)m_addresses->refresh();
}

QCoro::Task<void> QuilDesktopTray::start() {
    auto self = shared_from_this();
    co_await m_port->initialize();
    // Disposal may happen while the port initialises. Leaving here keeps `m_started` false and
    // attaches no listeners, which is what `dispose` relies on.
    if (m_disposed) {
        co_return;
    }
    // Must be set before the first `refresh`, which otherwise returns without publishing.
    m_started = true;
    // The listeners hold a weak pointer, so being subscribed does not keep the tray alive.
    std::weak_ptr<QuilDesktopTray> weak = self;
    m_controllerListening = m_controller->addListener([weak]() {
        if (auto tray = weak.lock(); tray && !tray->m_disposed) {
            tray->syncIpRoute();
            spawn(refreshReporting(tray));
        }
    });
    m_addressListening = m_addresses->addListener([weak]() {
        if (auto tray = weak.lock(); tray && !tray->m_disposed) {
            spawn(refreshReporting(tray));
        }
    });
    // The route is reported before the first publication, so that the first menu reads address
    // values that already know it.
    syncIpRoute();
    co_await refresh();
}

// A click that arrives while another action runs is dropped, not queued. The menu is refreshed
// whether the action succeeds or fails, and the action's own error takes precedence over one from
// the refresh.
QCoro::Task<void> QuilDesktopTray::activate(std::optional<QString> key) {
    if (m_disposed || m_actionRunning || !key) {
        co_return;
    }
    auto self = shared_from_this();
    m_actionRunning = true;
    ErrorPtr failure;
    try {
        co_await act(*key);
    } catch (...) {
        // The error is kept and rethrown at the end because C++ does not allow `co_await` inside a
        // catch handler, and the refresh must still run.
        failure = ErrorPtr::current();
    }
    m_actionRunning = false;
    try {
        co_await refresh();
    } catch (...) {
        if (!failure) {
            failure = ErrorPtr::current();
        }
    }
    if (failure) {
        failure.rethrow();
    }
}

// Conditions are checked again here because the menu on screen may be older than the controller's
// state. Keys without a branch, such as "status", do nothing.
QCoro::Task<void> QuilDesktopTray::act(QString key) {
    auto self = shared_from_this();
    QuilController& c = *m_controller;
    if (key == QStringLiteral("ip:vpn") || key == QStringLiteral("ip:direct")) {
        if (const auto address = m_addresses->copyable(key == QStringLiteral("ip:vpn")); address && m_callbacks.copy) {
            m_callbacks.copy(*address);
        }
    } else if (key == QStringLiteral("show")) {
        co_await m_callbacks.show();
    } else if (key == QStringLiteral("guide")) {
        co_await m_callbacks.guide();
    } else if (key == QStringLiteral("quit")) {
        if (!c.busy()) {
            const bool quitting = co_await m_callbacks.quit();
            // If quitting is declined the tray stays live. Otherwise it is disposed here, and the
            // refresh that follows in `activate` completes at once.
            if (quitting) {
                dispose();
            }
        }
    } else if (key == QStringLiteral("toggle")) {
        if (c.canToggle()) {
            co_await c.toggle();
        }
    } else if (key.startsWith(QStringLiteral("mode:"))) {
        // The prefix "mode:" has 5 characters, so "mode:smart" gives "smart"; the server and
        // transport branches skip 7 and 10 in the same way.
        QString id = key.mid(5);
        const auto& selected = c.selectedId();
        // Dynamic already routes a chosen server; picking it again would drop the server.
        const bool keepsServer = isDynamicId(id) && selected && !isSmartId(*selected);
        if (c.canSelect() && !keepsServer) {
            co_await c.select(std::move(id));
        }
    } else if (key.startsWith(QStringLiteral("server:"))) {
        QString id = key.mid(7);
        // Computed anew at the click, so a server that has left the list since the menu was drawn
        // is not selected.
        const auto choices = NativeServerPicker::choices(c.visibleModes(), c.showTechnicalModes());
        const bool offered = std::any_of(choices.begin(), choices.end(), [&id](const VpnMode& mode) { return mode.id() == id; });
        if (c.canSelect() && offered) {
            co_await c.select(std::move(id));
        }
    } else if (key.startsWith(QStringLiteral("transport:"))) {
        QString id = key.mid(10);
        if (c.canSelectTransport() && kManualTransportIds.contains(id) && c.isTransportAvailable(id)) {
            co_await c.selectTransport(std::move(id));
        }
    }
}

QCoro::Task<void> QuilDesktopTray::secondaryClick() {
    auto self = shared_from_this();
    (void)m_addresses->refresh();
    // The menu opens only after pending state has been published. The address lookup started above
    // is not awaited; its result arrives later through the address listener.
    co_await refresh();
    if (!m_disposed) {
        co_await m_port->openMenu();
    }
}

QCoro::Task<void> QuilDesktopTray::primaryClick() {
    if (m_disposed) {
        co_return;
    }
    auto self = shared_from_this();
    co_await secondaryClick();
}

QCoro::Task<void> QuilDesktopTray::shutdown() {
    auto self = shared_from_this();
    // Disposing first makes the publish loop stop after its current pass, so the wait below covers
    // at most the update already in flight.
    dispose();
    if (m_publication && !m_publication->isReady()) {
        const SharedFuture<void> running = *m_publication;
        try {
            co_await running;
        } catch (...) {
            // Nobody waits for this state any more.
        }
    }
}

void QuilDesktopTray::dispose() {
    if (m_disposed) {
        return;
    }
    m_disposed = true;
    // Safe to call repeatedly, and before `start` completes, when there are no listeners to
    // cancel. An update already handed to the port is not interrupted; `shutdown` waits for that.
    if (m_started) {
        m_controllerListening.cancel();
        m_addressListening.cancel();
    }
}

}  // namespace quil
