/*
 * Turns the controller's current state into what the home shows: a snapshot of flags, the status
 * sentence, the power button's captions and busy flag, and the Smart switch's enabled state. These
 * functions keep nothing between calls, so callers ask again after a change. Only setSmart acts on
 * the controller, by starting a selection; the colour helpers at the end depend on the Smart flag
 * alone.
 */
#include "app/quil/ui/home/layout/connection_view.h"

#include "app/core/async/spawn.h"
#include "app/quil/ui/theme/quil_colors.h"

namespace quil {

ConnectionView ConnectionView::of(const QuilController& controller) {
    ConnectionView view;
    const auto& selectedId = controller.selectedId();
    view.smartSelected = selectedId && QuilLogicalModes::isSmartId(*selectedId);
    const TunnelState state = controller.state();
    view.connected = state == TunnelState::connected;
    view.transitioning = state == TunnelState::connecting || state == TunnelState::disconnecting;
    // An uninitialized controller counts as having no modes, whatever its list holds.
    view.noModes = !controller.initialized() || controller.modesOrNone().empty();
    // Stays empty for the Smart and dynamic entries, so a filled manualMode means one concrete
    // mode is selected.
    if (auto selected = controller.selected();
        selected && !QuilLogicalModes::isSmartId(selected->id()) && !QuilLogicalModes::isDynamicId(selected->id())) {
        view.manualMode = std::move(selected);
    }
    return view;
}

// The first match in list order wins; `smart` false looks for the dynamic entry, not for any
// non-Smart mode.
std::optional<VpnMode> logicalMode(const std::vector<VpnMode>& modes, bool smart) {
    for (const VpnMode& mode : modes) {
        if (smart ? QuilLogicalModes::isSmartId(mode.id()) : QuilLogicalModes::isDynamicId(mode.id())) {
            return mode;
        }
    }
    return std::nullopt;
}

QString statusSentence(TunnelState state) {
    switch (state) {
    case TunnelState::disconnected:
        return QStringLiteral("VPN отключён");
    case TunnelState::connecting:
        return QStringLiteral("Подключение…");
    case TunnelState::connected:
        return QStringLiteral("Подключено");
    case TunnelState::disconnecting:
        return QStringLiteral("Отключение…");
    case TunnelState::failed:
        return QStringLiteral("Не удалось подключиться");
    }
    return {};
}

PowerCaption powerCaption(const QuilController& controller) {
    const TunnelState state = controller.state();
    // Must come before the state checks: while a disconnect can be retried, the retry caption wins
    // even if the state is disconnecting, which would otherwise read "Подождите".
    if (controller.canRetryDisconnect()) {
        return {QStringLiteral("Повторить отключение VPN"), QStringLiteral("Повторить\nотключение")};
    }
    if (controller.initialized() && !controller.disposed() && !controller.cancelInFlight() &&
        state == TunnelState::connecting) {
        return {QStringLiteral("Отменить подключение VPN"), QStringLiteral("Отменить")};
    }
    if (state == TunnelState::connected) {
        return {QStringLiteral("Отключить VPN"), QStringLiteral("Отключить")};
    }
    // Connecting lands here only when cancelling isn't on offer, for example once a cancel is
    // already in flight.
    if (state == TunnelState::connecting || state == TunnelState::disconnecting) {
        return {QStringLiteral("Подключить VPN"), QStringLiteral("Подождите")};
    }
    return {QStringLiteral("Подключить VPN"), QStringLiteral("Подключить")};
}

bool powerBusy(const QuilController& controller) {
    const ConnectionView view = ConnectionView::of(controller);
    // A transition doesn't count as busy while a disconnect can be retried, so the button agrees
    // with the retry caption.
    return (view.transitioning && !controller.canRetryDisconnect()) || (view.noModes && controller.busy());
}

bool smartSwitchEnabled(const QuilController& controller) {
    const auto& modes = controller.modesOrNone();
    return controller.canSelect() && logicalMode(modes, true) && logicalMode(modes, false);
}

void setSmart(QuilController& controller, bool on) {
    if (!controller.canSelect()) {
        return;
    }
    // Switching off when Smart isn't selected does nothing; otherwise a manual choice would be
    // replaced by the dynamic mode.
    if (!on && !ConnectionView::of(controller).smartSelected) {
        return;
    }
    if (const auto mode = logicalMode(controller.modesOrNone(), on)) {
        spawn(controller.selectLogical(mode->id()));
    }
}

QColor edgeGlowColor(bool smartSelected) {
    return QColor::fromRgba(smartSelected ? colors::kSmartViolet : colors::kAccent);
}

QColor orbitColor(bool smartSelected) {
    return QColor::fromRgba(smartSelected ? colors::kSmartViolet : colors::kDeepRed);
}

QColor powerAccent(bool smartSelected) {
    return QColor::fromRgba(smartSelected ? 0xFF3D1762 : colors::kDeepRed);
}

}  // namespace quil
