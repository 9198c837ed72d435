#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/db/sqlite_exception.h"

#include <QSet>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace SQLite {
class Database;
}

namespace quil {

// The thread that owns the one SQLite connection. Jobs run one after another in the order they
// were posted, so every caller sees the database serialised. The connection is opened before the
// first job; when opening fails, that job fails and the next one tries again. Destroying the
// worker finishes the jobs already posted, then closes the connection.
class DbWorker {
public:
    struct Job {
        // Runs with the open connection and gives the step that hands the outcome over; the
        // worker announces the job's table changes before taking that step, so watchers hear of
        // a write no later than its caller.
        std::function<std::function<void()>(SQLite::Database&)> run;
        // The connection could not be opened.
        std::function<void(const ErrorPtr&)> fail;
    };
    // Opens and readies the connection, on the worker thread.
    using Opener = std::function<std::unique_ptr<SQLite::Database>()>;
    // The tables a job changed; called on the worker thread.
    using ChangeListener = std::function<void(const QSet<QString>&)>;

    DbWorker(Opener opener, ChangeListener onChanged);
    ~DbWorker();
    DbWorker(const DbWorker&) = delete;
    DbWorker& operator=(const DbWorker&) = delete;

    void post(Job job);

    // Runs `job(SQLite::Database&)` on the worker; the future settles on the app's event loop.
    template <typename F, typename R = std::invoke_result_t<F&, SQLite::Database&>>
    SharedFuture<R> submit(F job) {
        Completer<R> completer;
        post(Job{[completer,
                  job = std::move(job)](SQLite::Database& db) mutable -> std::function<void()> {
                     try {
                         if constexpr (std::is_void_v<R>) {
                             job(db);
                             return [completer]() mutable { completer.complete(); };
                         } else {
                             return [completer, value = job(db)]() mutable {
                                 completer.complete(std::move(value));
                             };
                         }
                     } catch (...) {
                         return [completer, error = captureDbError()]() mutable {
                             completer.fail(error);
                         };
                     }
                 },
                 [completer](const ErrorPtr& error) mutable { completer.fail(error); }});
        return completer.future();
    }

private:
    void loop();
    bool ensureOpen(const Job& job);
    static void onUpdate(void* self, int operation, const char* database, const char* table,
                         long long rowId);

    Opener m_opener;
    ChangeListener m_onChanged;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    // Worker thread only.
    std::unique_ptr<SQLite::Database> m_db;
    QSet<QString> m_changed;
    std::thread m_thread;
};

}  // namespace quil
