#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quil::helper {

// Runs posted work one task at a time, in order, on a thread of its own; delayed work runs
// once its time has come. A tunnel session does all its work here so its state needs no lock.
// Destroying the queue drops work that has not started; the running task is finished. The queue
// may be destroyed from its own thread (a task that releases the session's last reference).
class SerialQueue {
public:
    using Task = std::function<void()>;

    SerialQueue();
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(Task task);
    void postAfter(std::chrono::milliseconds delay, Task task);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace quil::helper
