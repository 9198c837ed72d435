/*
 * Shows a settings row whose switch reports what the user asked for instead of keeping it. A click
 * on the switch, or a left release on the row, which is turned into click(), reaches one handler
 * that puts the old value back and emits switched() with the wanted one. The owner answers through
 * setChecked(), which does not emit switched(), so showing a value cannot start another round.
 */
#include "app/quil/ui/settings/settings_switch_tile.h"

#include "app/quil/ui/black_box_shared.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace quil {
namespace {

// A painted on/off switch: the accent track with the thumb at the right when on, the outline
// track with the thumb at the left when off, both dimmed while disabled.
class PaintedSwitch final : public QAbstractButton {
public:
    explicit PaintedSwitch(QWidget* parent) : QAbstractButton(parent) {
        // Being checkable, the button flips its state before it emits clicked(bool) with the new
        // value; the tile's handler relies on that order.
        setCheckable(true);
        setFixedSize(46, 26);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(isEnabled() ? 1.0 : 0.38);
        const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
        painter.setPen(Qt::NoPen);
        painter.setBrush(isChecked() ? QColor::fromRgba(colors::kAccent) : QColor::fromRgba(colors::kOutline));
        painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
        // With the fixed size of 46 by 26 the track is 44 by 24, starting at 1. The thumb is then
        // 24 - 6 = 18 wide, with its left edge at 1 + 3 = 4 when off and at 45 - 3 - 18 = 24 when
        // on.
        const double side = track.height() - 6;
        const double x = isChecked() ? track.right() - 3 - side : track.left() + 3;
        painter.setBrush(isChecked() ? QColor::fromRgba(colors::kOnAccent) : QColor::fromRgba(colors::kSecondaryText));
        painter.drawEllipse(QRectF(x, track.top() + 3, side, side));
        if (hasFocus()) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(QColor::fromRgba(colors::kText), 1));
            // The half-pixel inset keeps the one-pixel focus outline inside the widget.
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 13, 13);
        }
    }
};

}  // namespace

SettingsSwitchTile::SettingsSwitchTile(const QString& key, const QString& title, const QString& subtitle, QIcon icon,
                                       QWidget* parent)
    : QWidget(parent) {
    setObjectName(key);
    const QuilTheme theme = quilTheme();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18, 14, 18, 14);
    row->setSpacing(14);
    if (!icon.isNull()) {
        auto* picture = new QLabel(this);
        picture->setPixmap(icon.pixmap(QSize(22, 22)));
        picture->setFixedSize(22, 22);
        row->addWidget(picture, 0, Qt::AlignVCenter);
    }
    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    m_title = black_box::plainLabel(title, theme.titleMedium, QColor::fromRgba(colors::kText), this);
    m_subtitle = black_box::plainLabel(subtitle, theme.bodySmall, QColor::fromRgba(colors::kSecondaryText), this);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);
    m_switch = new PaintedSwitch(this);
    m_switch->setAccessibleName(title);
    row->addWidget(m_switch, 0, Qt::AlignVCenter);
    connect(m_switch, &QAbstractButton::clicked, this, [this](bool checked) {
        // The owner shows the value it holds; until it does, the switch stays where it was.
        m_switch->setChecked(!checked);
        // Sent after the switch was put back, so a value the owner sets while handling the signal
        // is the one that stays. From off: the click turns it on, the line above turns it off, and
        // switched(true) goes out.
        Q_EMIT switched(checked);
    });
}

void SettingsSwitchTile::setChecked(bool checked) {
    m_switch->setChecked(checked);
}

bool SettingsSwitchTile::isChecked() const {
    return m_switch->isChecked();
}

void SettingsSwitchTile::setSubtitle(const QString& subtitle) {
    m_subtitle->setText(subtitle);
}

void SettingsSwitchTile::setSwitchEnabled(bool enabled) {
    m_switch->setEnabled(enabled);
}

// Also false while the row or a widget above it is disabled, because Qt disables children with
// their parent.
bool SettingsSwitchTile::switchEnabled() const {
    return m_switch->isEnabled();
}

// A click on the switch itself is handled by the button and does not arrive here, so it moves
// once. The rect() test drops a press that was dragged off the row before its release.
void SettingsSwitchTile::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_switch->isEnabled()) {
        m_switch->click();
    }
    QWidget::mouseReleaseEvent(event);
}

}  // namespace quil
