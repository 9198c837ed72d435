#include "app/core/async/main_thread.h"

#include <QCoreApplication>
#include <QThread>

namespace quil {

void postToMainThread(std::function<void()> job) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) {
        // No event loop exists (early start-up or a tool): there is only one thread to run on.
        job();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
}

bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

}  // namespace quil
