#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace quil {

// Tells when the metrics of a widget's window change: the window's size or the screen it stands
// on (and with it the scale). Follows the widget into whichever window holds it. Owned by the
// widget.
class WindowMetricsWatcher final : public QObject {
    Q_OBJECT
public:
    explicit WindowMetricsWatcher(QWidget* widget);

Q_SIGNALS:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();

    QPointer<QWidget> m_widget;
    QPointer<QWidget> m_window;
};

}  // namespace quil
