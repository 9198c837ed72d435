#pragma once

#include <QApplication>

namespace quil {

// The Qt application of quilvpn. An exception escaping an event handler stops here and goes to
// the framework-error handler instead of unwinding through the event loop. Qt's global thread
// pool keeps one thread (see the constructor).
class QuilApplication final : public QApplication {
    Q_OBJECT
public:
    QuilApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace quil
