#include "app/features/bootstrap/quil_application.h"

#include "app/features/bootstrap/error_handlers.h"

namespace quil {

QuilApplication::QuilApplication(int& argc, char** argv) : QApplication(argc, argv) {}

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
