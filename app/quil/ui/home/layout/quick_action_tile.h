#pragma once

#include "app/core/view/paint_cache.h"
#include "app/quil/ui/home/desktop_controls.h"
#include "app/quil/ui/home/layout/home_symbols.h"

#include <QAbstractButton>

#include <functional>
#include <tuple>

namespace quil {

// One of the home's quick actions: a round tile on the glass surface (radius 40, at least 48
// high) with its symbol at 22 px in the accent red, the caption as its tooltip and accessible
// name. On the desktop home it shows the symbol alone; elsewhere the caption (11 px, one line,
// shrunk to fit) stands under the symbol. Without an action it is drawn dimmed and does nothing.
class QuickActionTile final : public QAbstractButton {
    Q_OBJECT
public:
    enum class Look { symbolOnly, withCaption };
    static constexpr double kRadius = 40.0;
    static constexpr int kMinHeight = 48;
    static constexpr double kSymbolSize = 22.0;
    static constexpr double kCaptionSize = 11.0;
    static constexpr double kDisabledOpacity = 0.42;

    QuickActionTile(HomeSymbol symbol, const QString& caption, Look look, QWidget* parent = nullptr);

    HomeSymbol symbol() const { return m_symbol; }
    Look look() const { return m_look; }
    // What a press runs; none disables the tile.
    void setAction(std::function<void()> action);
    bool hasAction() const { return static_cast<bool>(m_action); }
    // The caption's drawn size as a share of its natural size (1 when it fits).
    double captionScale() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    // What the tile's drawing shows besides its size: enabled, the veil's level, look, symbol,
    // caption and the caption's scale.
    using Drawing = std::tuple<bool, double, Look, HomeSymbol, QString, double>;

    QFont captionFont() const;
    void draw(QPainter& painter, const Drawing& drawing) const;

    HomeSymbol m_symbol;
    Look m_look;
    std::function<void()> m_action;
    bool m_hovered = false;
    bool m_keyboardFocus = false;
    // Kept: the aura's frames repaint the tiles, and their glass is costly to draw.
    PaintCache<Drawing> m_drawing;
};

// The transport menu's tile for the desktop controls panel: the quick-action tile with a route
// symbol whose tooltip and accessible name are the label.
TransportButtonBuilder transportTileMaker();

}  // namespace quil
