#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QObject>
#include <QPaintEvent>
#include <QPointer>
#include <QWidget>

namespace quil::test {

// Counts the paint events a widget receives, to tell whether a change repainted it, and keeps
// the union of their regions.
class PaintCounter final : public QObject {
public:
    explicit PaintCounter(QWidget* widget) : m_widget(widget) { widget->installEventFilter(this); }
    ~PaintCounter() override {
        if (m_widget) {
            m_widget->removeEventFilter(this);
        }
    }

    int count() const { return m_count; }
    const QRegion& region() const { return m_region; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_widget && event->type() == QEvent::Paint) {
            ++m_count;
            m_region += static_cast<QPaintEvent*>(event)->region();
        }
        return false;
    }

private:
    QPointer<QWidget> m_widget;
    int m_count = 0;
    QRegion m_region;
};

// A left click at `point` of `window`, delivered the way the window delivers it: to the topmost
// widget there that takes pointer input. Returns that widget (null when none).
inline QWidget* clickAt(QWidget& window, QPoint point) {
    QWidget* target = window.childAt(point);
    if (!target) {
        target = &window;
    }
    const QPointF local = target->mapFrom(&window, QPointF(point));
    const QPointF global = window.mapToGlobal(QPointF(point));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QPointer<QWidget> guard(target);
    QCoreApplication::sendEvent(target, &press);
    if (guard) {
        QCoreApplication::sendEvent(target, &release);
    }
    return guard;
}

// A press of `key` sent to `widget`.
inline void pressKey(QWidget* widget, Qt::Key key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    QCoreApplication::sendEvent(widget, &release);
}

}  // namespace quil::test
