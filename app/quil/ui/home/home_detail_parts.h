#pragma once

#include "app/core/view/text_style.h"

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QString>

class QPushButton;
class QVBoxLayout;
class QWidget;

namespace quil {
class QuilHomeState;
}

// What the connection check and the problem report pages draw alike: their card, the notice box
// under a form, and the small icons of their buttons.
namespace quil::home_detail {

// The card both pages sit in, on the home's tile surface with 20 px inside; `column` receives
// its content's column.
QWidget* makeCard(QWidget* parent, QVBoxLayout** column);

// A notice: light red 12 px text, line height 1.5, on a dark red box with corners of radius 16.
class Notice final : public QLabel {
public:
    explicit Notice(QWidget* parent);
    // The text shown, as given; never read as markup.
    void setNotice(const QString& text);
    const QString& notice() const { return m_notice; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_notice;
};

// A word-wrapped label in `style`'s font and colour.
QLabel* label(const QString& text, const TextStyle& style, QWidget* parent);
// The theme's body text at `size` px, `weight` and `color`.
TextStyle style(double size, int weight, QColor color, double letterSpacing = 0.0);

enum class Icon { stop, speedometer, globeSearch, arrowNorthEast, progress };
// A 20 px icon in `color`, drawn for screens of pixel ratio 1 and 2.
QIcon icon(Icon kind, const QColor& color);

// The outlined button with a globe under a magnifier that opens the site check from `state`.
QPushButton* siteCheckButton(const QString& text, QuilHomeState& state, QWidget* parent);

}  // namespace quil::home_detail
