#pragma once

#include <QWidget>

class QPainter;

namespace quil {

// The home's tile surface, also under the cards of the connection check and the problem report:
// a rounded box (radius 24 unless given) with a 1 px border 0xFF373236 and a gradient from
// 0xFF29272A through 0xFF19191C to 0xFF161618 running from the top left to the bottom right,
// over a black shadow at 16 % opacity 10 px below it, blurred by 18.
namespace glass {
inline constexpr double kRadius = 24.0;
inline constexpr QRgb kBorder = 0xFF373236;
inline constexpr QRgb kGradient[] = {0xFF29272A, 0xFF19191C, 0xFF161618};
inline constexpr double kShadowOpacity = 0.16;
inline constexpr double kShadowOffset = 10.0;
inline constexpr double kShadowBlur = 18.0;

// Paints the box (not its shadow) filling `box`; the radius is held to half the shorter side.
void paint(QPainter& painter, const QRectF& box, double radius = kRadius);
// Gives `widget` the shadow, drawn outside its box by the toolkit.
void addShadow(QWidget* widget);
}  // namespace glass

// A widget on the tile surface; its children are laid out within it by the caller's layout and
// keep clear of the rounded corners by its padding. `key` becomes its object name.
class GlassSurface : public QWidget {
    Q_OBJECT
public:
    explicit GlassSurface(double radius = glass::kRadius, const QString& key = {}, QWidget* parent = nullptr);

    double radius() const { return m_radius; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_radius;
};

}  // namespace quil
