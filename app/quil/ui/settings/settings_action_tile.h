#pragma once

#include <QAbstractButton>
#include <QIcon>
#include <QString>

class QHBoxLayout;
class QLabel;

namespace quil {

// A tappable settings row: an optional leading icon, a title, an optional subtitle and a widget
// at the right (a chevron, an icon or a progress circle). Disabled, it is drawn dimmed and takes
// no taps.
class SettingsActionTile final : public QAbstractButton {
    Q_OBJECT
public:
    SettingsActionTile(const QString& key, const QString& title, const QString& subtitle = {}, QIcon icon = {},
                       QWidget* parent = nullptr);

    void setSubtitle(const QString& subtitle);
    // Puts `trailing` at the right (the tile takes it), replacing the former one.
    void setTrailing(QWidget* trailing);
    QWidget* trailing() const { return m_trailing; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* subtitleLabel() const { return m_subtitle; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // A chevron pointing right, for tiles that open something.
    static QWidget* chevron(QWidget* parent = nullptr);
    // `icon` as a fixed-size picture, for the right of a tile.
    static QWidget* picture(const QIcon& icon, int size, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void repaintTexts();

    QHBoxLayout* m_row;
    QLabel* m_icon = nullptr;
    QLabel* m_title;
    QLabel* m_subtitle;
    QWidget* m_trailing = nullptr;
};

}  // namespace quil
