#include "app/core/async/main_thread.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>

namespace quil {

namespace {

// Jobs posted and not yet run, so the shutdown knows when the posted work has settled.
std::atomic<long> posted{0};

}  // namespace

void postToMainThread(std::function<void()> job) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) {
        // No event loop exists (early start-up or a tool): there is only one thread to run on.
        job();
        return;
    }
    posted.fetch_add(1);
    QMetaObject::invokeMethod(
        app,
        [job = std::move(job)]() {
            posted.fetch_sub(1);
            job();
        },
        Qt::QueuedConnection);
}

bool runPostedJobs(int mostRounds) {
    for (int round = 0; round < mostRounds && posted.load() > 0; ++round) {
        QCoreApplication::sendPostedEvents();
    }
    return posted.load() == 0;
}

bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

}  // namespace quil
