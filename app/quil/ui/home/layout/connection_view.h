#pragma once

#include "app/quil/domain/quil_controller.h"
#include "app/quil/domain/vpn_mode.h"

#include <QColor>
#include <QString>

#include <optional>
#include <vector>

namespace quil {

// What the connection panel reads from the controller on each build.
struct ConnectionView {
    // The selected id is a Smart id.
    bool smartSelected = false;
    bool connected = false;
    // Connecting or disconnecting.
    bool transitioning = false;
    // Not initialised, or no modes at all.
    bool noModes = false;
    // The selected mode when it is neither Smart nor Dynamic.
    std::optional<VpnMode> manualMode;

    static ConnectionView of(const QuilController& controller);
};

// The first of `modes` whose id is a Smart id (`smart`), or a Dynamic id.
std::optional<VpnMode> logicalMode(const std::vector<VpnMode>& modes, bool smart);

// "VPN отключён", "Подключение…", "Подключено", "Отключение…", "Не удалось подключиться".
QString statusSentence(TunnelState state);

// The power button's words: what assistive technologies read and what it shows.
struct PowerCaption {
    QString semanticLabel;
    QString caption;
    friend bool operator==(const PowerCaption&, const PowerCaption&) = default;
};

// The first matching row: a disconnect to retry; a connect that may still be cancelled;
// connected; connecting or disconnecting otherwise; else connect.
PowerCaption powerCaption(const QuilController& controller);
// The spinner: a transition that is not a disconnect to retry, or no modes while the controller
// is busy.
bool powerBusy(const QuilController& controller);

// The Smart switch may be used: the controller allows a selection and both a Smart and a Dynamic
// mode exist.
bool smartSwitchEnabled(const QuilController& controller);
// The Smart switch's action: selects the Smart mode when `on`, else the Dynamic one (only while
// Smart is selected); nothing while the controller allows no selection. Runs without waiting.
void setSmart(QuilController& controller, bool on);

// The orbit's and the edge glow's colours: Smart violet while Smart is selected, else the
// accent red (glow) or deep red (orbit).
QColor edgeGlowColor(bool smartSelected);
QColor orbitColor(bool smartSelected);
// The power button's colour while connected.
QColor powerAccent(bool smartSelected);

}  // namespace quil
