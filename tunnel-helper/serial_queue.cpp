/*
 * Runs tasks one by one on a dedicated thread, taking them from a map sorted by due time. Posting
 * adds an entry under the mutex and wakes the thread, which sleeps until the earliest entry is
 * due. The destructor sets the stopping flag, then joins the thread, or detaches it when called
 * from that thread.
 */
#include "tunnel-helper/serial_queue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace quil::helper {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    // Equal times keep their posting order, so immediate work stays first in, first out.
    std::multimap<std::chrono::steady_clock::time_point, Task> tasks;
    bool stopping = false;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (tasks.empty()) {
                wake.wait(lock);
                continue;
            }
            const auto due = tasks.begin()->first;
            if (due > std::chrono::steady_clock::now()) {
                wake.wait_until(lock, due);
                continue;
            }
            auto task = std::move(tasks.begin()->second);
            tasks.erase(tasks.begin());
            // Unlocked, so the task can post to this queue without deadlock.
            lock.unlock();
            task();
            // Frees the task's captures before the lock is retaken, since their destructors may
            // destroy the queue, which takes the same mutex.
            task = nullptr;
            lock.lock();
        }
        // Dropped work may hold the last reference to this queue's owner: release it unlocked.
        auto dropped = std::move(tasks);
        lock.unlock();
    }
};

SerialQueue::SerialQueue() : m_state(std::make_shared<State>()) {
    // The thread holds its own reference to the state, so run() can finish after a detaching
    // destructor has returned.
    m_state->thread = std::thread([state = m_state] { state->run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    if (m_state->thread.get_id() == std::this_thread::get_id()) {
        m_state->thread.detach();
    } else {
        m_state->thread.join();
    }
}

void SerialQueue::post(Task task) {
    postAfter(std::chrono::milliseconds(0), std::move(task));
}

void SerialQueue::postAfter(std::chrono::milliseconds delay, Task task) {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopping) {
            return;
        }
        m_state->tasks.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    m_state->wake.notify_all();
}

}  // namespace quil::helper
