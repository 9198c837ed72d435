#include "app/features/bootstrap/quil_application.h"

#include "app/features/bootstrap/error_handlers.h"

#include <QThreadPool>

namespace quil {

QuilApplication::QuilApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // The raster engine hands any fill of 96 spans or more to the global pool, a segment per 64
    // rows, and waits for them; the app gives the pool nothing else. Waking eight threads for the
    // fills of one window's repaint costs three to five times the fills (0.2 ms of CPU for a
    // 120 × 52 anti-aliased tile, 0.06 ms with one thread), so one thread takes them in turn.
    // The animations' own frames keep off the pool entirely (raster_strips.h).
    QThreadPool::globalInstance()->setMaxThreadCount(1);
}

bool QuilApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        const ErrorPtr error = ErrorPtr::current();
        ErrorHandlers::logFrameworkError({.error = error, .stack = error ? error->trace() : StackTrace{}});
        return false;
    }
}

}  // namespace quil
