#pragma once

#include <QIcon>
#include <QString>
#include <QWidget>

class QAbstractButton;
class QLabel;

namespace quil {

// A settings row with an optional leading icon, a title, a subtitle and a switch at the right.
// The switch reports the user's moves only (`switched`); the owner shows its value with
// `setChecked`, so a refused change can snap back. The whole row moves the switch.
class SettingsSwitchTile final : public QWidget {
    Q_OBJECT
public:
    SettingsSwitchTile(const QString& key, const QString& title, const QString& subtitle, QIcon icon = {},
                       QWidget* parent = nullptr);

    void setChecked(bool checked);
    bool isChecked() const;
    void setSubtitle(const QString& subtitle);
    // Whether the user can move the switch.
    void setSwitchEnabled(bool enabled);
    bool switchEnabled() const;

    QAbstractButton* toggle() const { return m_switch; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* subtitleLabel() const { return m_subtitle; }

Q_SIGNALS:
    // The user moved the switch to `checked`.
    void switched(bool checked);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QAbstractButton* m_switch;
    QLabel* m_title;
    QLabel* m_subtitle;
};

}  // namespace quil
