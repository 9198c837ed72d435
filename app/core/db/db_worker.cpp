/*
 * Runs posted jobs on one thread against a connection that is opened on demand. post() queues a
 * job under the mutex and wakes loop(), which runs it with the mutex released, reports the tables
 * that SQLite's update hook gathered in m_changed, and then takes the hand-over step the job
 * returned.
 */
#include "app/core/db/db_worker.h"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

namespace quil {

DbWorker::DbWorker(Opener opener, ChangeListener onChanged)
    : m_opener(std::move(opener)), m_onChanged(std::move(onChanged)) {
    m_thread = std::thread([this]() { loop(); });
}

DbWorker::~DbWorker() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void DbWorker::post(Job job) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void DbWorker::loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this]() { return m_stopping || !m_jobs.empty(); });
            // Stopping ends the loop only once the queue is empty.
            if (m_jobs.empty()) {
                break;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        if (!ensureOpen(job)) {
            continue;
        }
        auto handOver = job.run(*m_db);
        if (!m_changed.isEmpty()) {
            // Emptied before the listener runs, so the next job starts with no tables noted.
            auto changed = std::exchange(m_changed, {});
            if (m_onChanged) {
                m_onChanged(changed);
            }
        }
        handOver();
    }
    m_db.reset();
}

bool DbWorker::ensureOpen(const Job& job) {
    if (m_db) {
        return true;
    }
    try {
        m_db = m_opener();
    } catch (...) {
        job.fail(captureDbError());
        return false;
    }
    // SQLite calls the hook on the thread running the statement, so m_changed needs no lock.
    sqlite3_update_hook(m_db->getHandle(), &DbWorker::onUpdate, this);
    return true;
}

void DbWorker::onUpdate(void* self, int, const char*, const char* table, long long) {
    static_cast<DbWorker*>(self)->m_changed.insert(QString::fromUtf8(table));
}

}  // namespace quil
