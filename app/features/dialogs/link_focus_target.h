#pragma once

#include <QWidget>

namespace quil {

// An invisible stop in the focus chain that stands for a link of a text: it reports when it has
// focus, and releasing Enter or Select on it activates the link. Tab only moves focus on.
class LinkFocusTarget final : public QWidget {
    Q_OBJECT
public:
    LinkFocusTarget(QString key, QWidget* parent = nullptr);

    const QString& key() const { return m_key; }
    static bool isSelectKey(int key);

Q_SIGNALS:
    void focusChanged(bool focused);
    void activated();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    QString m_key;
};

}  // namespace quil
