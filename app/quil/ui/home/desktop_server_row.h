#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QString>

#include <functional>
#include <optional>

namespace quil {

// One server (mode) in the desktop controls panel's list: its round flag when the name opens
// with one, the name without that flag, and a check mark while selected. The selected row has a
// faint white background, hovering and keyboard focus a little more. For assistive technologies
// it is a button named by its label, checked while selected; while not enabled it ignores taps.
class DesktopServerRow final : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kFlagSize = 20;
    static constexpr int kCheckSlot = 20;
    static constexpr double kRadius = 16.0;

    // The flag and the label a server name shows: leading white space is skipped to find the
    // flag; a name without one keeps every character, a name with one drops the flag and the
    // white space around it.
    struct Label {
        std::optional<QString> flagCountry;
        QString text;
    };
    static Label labelOf(const QString& name);

    DesktopServerRow(QString modeId, const QString& name, std::function<void()> onTap, QWidget* parent = nullptr);

    const QString& modeId() const { return m_modeId; }
    const Label& label() const { return m_label; }
    bool selected() const { return isChecked(); }
    void setState(bool selected, bool enabled);
    // The label's colour now: light while selected or enabled, grey otherwise.
    QColor textColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override {}
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // The label as drawn at a width and in a font, with its ink's horizontal extent from the
    // text box's left edge.
    struct Shown {
        int width = 0;
        QFont font;
        QString text;
        int inkLeft = 0;
        int inkRight = 0;
    };

    QFont labelFont() const;

    QString m_modeId;
    Label m_label;
    bool m_hovered = false;
    bool m_keyboardFocus = false;
    std::optional<Shown> m_shown;
};

}  // namespace quil
