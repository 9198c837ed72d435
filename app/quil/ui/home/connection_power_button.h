#pragma once

#include "app/core/time/clock.h"
#include "app/core/view/paint_cache.h"
#include "app/quil/ui/quil_haptics.h"

#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>

namespace quil {

class Motion;
class MotionGate;
class ViewEnvironment;

// What the connection panel hands the power button on each of its builds.
struct ConnectionPowerButtonInputs {
    // Side of the square the button stands in.
    double size = 200.0;
    bool connected = false;
    // A spinner in place of the power symbol.
    bool busy = false;
    // Under the symbol; may hold one line break.
    QString caption;
    QString semanticLabel;
    // The controller's toggle; absent while it may not toggle, and the button then does nothing.
    std::function<void()> onToggle;
    // The manually selected server's name; a flag at its start shows behind the symbol.
    std::optional<QString> serverName;
    // The surface and glow while connected.
    QColor accent = QColor::fromRgba(0xFFD65347);
    // Smallest outer diameter: kDesktopMinDiameter on the desktop.
    double minDiameter = 132.0;
};

// The large round button in the middle of the connection panel that connects, disconnects,
// cancels a connect or retries a disconnect. It holds no state of its own: the panel decides what
// it shows and what a tap does.
//
// Drawn from the outside in: a dark outer ring of diameter max(minDiameter, 0.54 × size) with a
// drop shadow and, while connected, a glow of the accent; the inner surface "connection-power-
// surface" 9 inside it, the accent while connected and dark otherwise, its colours changing over
// 250 ms (at once when the platform disables animations); the round flag
// "connection-power-flag" of the server's country under a black veil when the server name opens
// with one; and a centred column of the spinner (36 px) or the power symbol, then the caption,
// never wrapped softly and shrunk to fit the circle.
//
// The inner circle is the one button (a button named `semanticLabel` for assistive
// technologies); a tap inside it plays the light haptic and runs `onToggle`.
class ConnectionPowerButton final : public QWidget {
    Q_OBJECT
public:
    static constexpr double kDesktopMinDiameter = 132.0;
    static constexpr double kOtherMinDiameter = 112.0;
    static constexpr double kSurfaceInset = 9.0;
    static constexpr Duration kColorDuration{250};
    static constexpr Duration kSpinnerPeriod{1400};
    static constexpr double kSpinnerSize = 36.0;
    static constexpr double kCaptionSize = 11.0;
    static constexpr auto kSurfaceKey = "connection-power-surface";
    static constexpr auto kFlagKey = "connection-power-flag";

    ConnectionPowerButton(std::shared_ptr<ViewEnvironment> environment, QuilHaptics haptics,
                          ConnectionPowerButtonInputs inputs, QWidget* parent = nullptr);
    ~ConnectionPowerButton() override;

    const ConnectionPowerButtonInputs& inputs() const { return m_inputs; }
    void setInputs(ConnectionPowerButtonInputs inputs);

    static double outerDiameter(double size, double minDiameter);
    double outerDiameter() const { return outerDiameter(m_inputs.size, m_inputs.minDiameter); }
    // The country whose flag shows, from the server name.
    std::optional<QString> flagCountry() const;
    // The surface's fill and border now (between two looks while they change).
    QColor surfaceFill() const;
    QColor surfaceBorder() const;
    // The caption's lines as drawn (at most 4 with a line break, else 2) and the factor its
    // natural size is shrunk by to fit the circle (1 when it fits).
    QStringList captionLines() const;
    double captionScale() const;
    // The caption's box within the surface, at its drawn (shrunk) size.
    QRectF captionRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class Surface;
    class FlagLayer;
    class Content;

    struct Look {
        QColor fill;
        QColor border;
    };
    Look targetLook() const;
    void syncLook(bool animate);
    void syncSpinner();
    void tap();
    void layoutChildren();
    QSizeF captionNaturalSize() const;
    double captionFontSize() const;
    // The ring with its shadow and glow.
    void paintRing(QPainter& painter) const;

    std::shared_ptr<ViewEnvironment> m_environment;
    QuilHaptics m_haptics;
    ConnectionPowerButtonInputs m_inputs;
    MotionGate* m_spinnerGate;
    Motion* m_lookChange;
    Motion* m_spinner;
    Look m_from;
    Look m_to;
    Surface* m_surface;
    FlagLayer* m_flag;
    Content* m_content;
    // The ring drawn once per diameter, state and accent: the orbit around it repaints it on
    // each of its frames.
    PaintCache<std::tuple<double, bool, QRgb>> m_ring;
};

}  // namespace quil
