/*
 * Draws one tappable settings row as a button whose contents are child widgets in a horizontal
 * layout: an optional icon, two texts and a replaceable widget at the right. Clicks belong to the
 * button because these children let mouse events through. The constructor builds the labels and
 * colours them through repaintTexts(), which runs again when the enabled state changes, so the
 * dimming follows setEnabled(). The tile itself paints just the tint beneath its children while it
 * is hovered or focused.
 */
#include "app/quil/ui/settings/settings_action_tile.h"

#include "app/quil/ui/black_box_shared.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace quil {
namespace {

constexpr int kIconSize = 22;

QLabel* textLabel(const QString& text, const TextStyle& style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(style.font());
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// setColor() without a colour group sets the active, inactive and disabled groups alike, so the
// dimming comes from `enabled` and not from Qt's own disabled palette.
void paintText(QLabel* label, QRgb color, bool enabled) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colors::withOpacity(QColor::fromRgba(color), enabled ? 1.0 : 0.38));
    label->setPalette(palette);
}

}  // namespace

SettingsActionTile::SettingsActionTile(const QString& key, const QString& title, const QString& subtitle, QIcon icon,
                                       QWidget* parent)
    : QAbstractButton(parent) {
    setObjectName(key);
    setText(title);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Repaints on entering and leaving, for the hover tint.
    setAttribute(Qt::WA_Hover);
    const QuilTheme theme = quilTheme();
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(18, 14, 14, 14);
    m_row->setSpacing(14);
    if (!icon.isNull()) {
        m_icon = new QLabel(this);
        m_icon->setFixedSize(kIconSize, kIconSize);
        m_icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The button keeps the icon because repaintTexts() takes the normal or disabled pixmap
        // from icon() later.
        setIcon(icon);
        m_row->addWidget(m_icon, 0, Qt::AlignVCenter);
    }
    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    m_title = textLabel(title, theme.titleMedium, this);
    m_subtitle = textLabel(subtitle, theme.bodySmall, this);
    m_subtitle->setVisible(!subtitle.isEmpty());
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    m_row->addLayout(texts, 1);
    repaintTexts();
}

void SettingsActionTile::setSubtitle(const QString& subtitle) {
    m_subtitle->setText(subtitle);
    m_subtitle->setVisible(!subtitle.isEmpty());
    updateGeometry();
}

void SettingsActionTile::setTrailing(QWidget* trailing) {
    // Giving the current widget again must end here, or the delete below would destroy the very
    // widget about to be shown.
    if (trailing == m_trailing) {
        return;
    }
    // Deleting a widget also removes it from its parent and the layout. The first call deletes
    // null, which does nothing, and passing null leaves the right side empty.
    delete m_trailing;
    m_trailing = trailing;
    if (m_trailing) {
        m_trailing->setParent(this);
        m_trailing->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_row->addWidget(m_trailing, 0, Qt::AlignVCenter);
        // A child added to a parent that is already on screen stays hidden until it is shown.
        m_trailing->show();
    }
}

QSize SettingsActionTile::sizeHint() const {
    return m_row->sizeHint();
}

QSize SettingsActionTile::minimumSizeHint() const {
    return m_row->minimumSize();
}

QWidget* SettingsActionTile::chevron(QWidget* parent) {
    return picture(black_box::icon(black_box::Glyph::chevronRight, QColor::fromRgba(colors::kSecondaryText), 20), 20,
                   parent);
}

QWidget* SettingsActionTile::picture(const QIcon& icon, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFixedSize(size, size);
    label->setPixmap(icon.pixmap(QSize(size, size)));
    return label;
}

void SettingsActionTile::paintEvent(QPaintEvent*) {
    if (!hasFocus() && !underMouse()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors::withOpacity(QColor::fromRgba(colors::kText), isEnabled() ? 0.05 : 0.0));
    painter.drawRoundedRect(QRectF(rect()), 14, 14);
}

void SettingsActionTile::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        repaintTexts();
    }
}

void SettingsActionTile::repaintTexts() {
    paintText(m_title, colors::kText, isEnabled());
    paintText(m_subtitle, colors::kSecondaryText, isEnabled());
    if (m_icon) {
        m_icon->setPixmap(icon().pixmap(QSize(kIconSize, kIconSize), isEnabled() ? QIcon::Normal : QIcon::Disabled));
    }
    // The cast gives null when there is no trailing widget or it is not a label, so another kind
    // of widget is left as it is.
    if (auto* picture = qobject_cast<QLabel*>(m_trailing)) {
        picture->setEnabled(isEnabled());
    }
}

}  // namespace quil
