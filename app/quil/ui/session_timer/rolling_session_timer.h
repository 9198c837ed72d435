#pragma once

#include "app/core/time/clock.h"
#include "app/core/view/text_style.h"
#include "app/quil/ui/session_timer/rolling_timer_painter.h"

#include <QWidget>

#include <memory>
#include <optional>

namespace quil {

class Motion;
class ViewEnvironment;

// What the home gives the session timer on each of its builds.
struct SessionTimerInputs {
    // Time since the tunnel became connected; zero while not connected or without a connect time.
    Duration elapsed{0};
    bool connected = false;
    // The home is in idle foreground.
    bool animate = false;
    // The digits' style: the home's colour and size, weight 700, letter spacing −2, tabular
    // figures.
    TextStyle style;
};

// How long the tunnel has been connected, as hours, minutes and seconds. When a new
// configuration advances it by exactly one second while the home is in idle foreground (in the
// old configuration and the new one), the changed digits roll for 460 ms; every other change
// shows the new label at once. The timer keeps no clock: the home hands it the elapsed time on
// its one-second tick.
//
// The widget takes the size of its label; the drawing is a child layer of its own
// ("session-timer-roll", hidden from accessibility) that repaints alone during a roll, and only
// the digits that roll, and the timer carries the label as its accessible name. Leaving the
// resumed state, a change of the window's metrics and `snap` put it at rest and make the next
// change show at once; a change of the animation setting or the text scale during a roll ends
// the roll; hiding it (a page pushed over the home) ends a roll too.
class RollingSessionTimer final : public QWidget {
    Q_OBJECT
public:
    static constexpr Duration kRollDuration{460};
    // The roll's frames come at the pace of the home's other instruments (the orbit, the Smart
    // switch's flow), on the same ticks of the motion driver: one repaint serves them all.
    static constexpr Duration kRollFrameInterval{40};
    static constexpr auto kRollLayerKey = "session-timer-roll";

    RollingSessionTimer(std::shared_ptr<ViewEnvironment> environment, SessionTimerInputs inputs,
                        QWidget* parent = nullptr);
    ~RollingSessionTimer() override;

    // 0 when not connected; otherwise the whole seconds of `elapsed`, and 0 when negative.
    static qint64 seconds(Duration elapsed, bool connected);
    // "HH:MM:SS", the hours padded to at least two digits ("100:00:00" after 100 hours).
    static QString label(qint64 seconds);
    QString label() const;

    const SessionTimerInputs& inputs() const { return m_inputs; }
    // A new configuration: rolls or shows the new label at once (see the class comment).
    void setInputs(SessionTimerInputs inputs);
    // Shows the current label at rest; the next change of label is shown at once, the one after
    // it rolls again.
    void snap();

    // The roll's progress, 0 to 1 over 460 ms; 1 at rest.
    const Motion& motion() const { return *m_motion; }
    // The label shown before the latest change.
    const QString& previous() const { return m_previous; }
    bool snapped() const { return m_snapped; }

    // The box the label takes under the text scale, before any content scale.
    QSizeF naturalSize() const;
    // Draws everything `scale` times its natural size (a wrapper fitting it into less room).
    void setContentScale(double scale);
    double contentScale() const { return m_contentScale; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class RollLayer;

    RollingTimerPainter makePainter() const;
    void refresh();
    void endRoll();

    std::shared_ptr<ViewEnvironment> m_environment;
    SessionTimerInputs m_inputs;
    Motion* m_motion;
    RollLayer* m_layer;
    QString m_previous;
    bool m_snapped = false;
    double m_contentScale = 1.0;
};

}  // namespace quil
