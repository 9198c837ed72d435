#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

namespace nimbrel {

// The completion queue a core's server answers every call on, and the threads that drain it.
// The threads sleep in the queue until an operation of a call completes, so a server whose
// streams are open but quiet costs no wake-ups. (gRPC's callback API would instead run a shared
// queue whose threads wake several times a second whether or not anything happens.)
class ServerQueue {
public:
    // What a call hands the queue as the tag of one operation. `complete` runs on one of the
    // queue's threads, once, when gRPC is done with the operation; `ok` is gRPC's verdict.
    class Operation {
    public:
        virtual void complete(bool ok) = 0;

    protected:
        ~Operation() = default;
    };

    explicit ServerQueue(std::unique_ptr<grpc::ServerCompletionQueue> queue);
    ~ServerQueue();

    grpc::ServerCompletionQueue* get() const { return m_queue.get(); }

    // Runs `ask`, which asks the server for its next call on this queue, unless the queue is
    // closing: false then, and the caller drops what it prepared for the call.
    bool askIfOpen(const std::function<void()>& ask);

    // Each of the `count` threads handles the operations one at a time; several let a slow
    // call run while others are answered.
    void start(int count);

    // After the server has shut down: closes the queue and waits for the threads, which drain
    // what is left in it (each operation completes with `ok` false) before they end.
    void shutdown();

private:
    std::unique_ptr<grpc::ServerCompletionQueue> m_queue;
    std::mutex m_mutex;
    bool m_closed = false;
    std::vector<std::thread> m_threads;
};

// The tag of one kind of operation of a call: hands each completion to the call's `step`, which
// tells the operations apart by `event`.
template <typename Call, typename Event>
class CallTag final : public ServerQueue::Operation {
public:
    CallTag(Call& call, Event event) : m_call(call), m_event(event) {}
    void complete(bool ok) override { m_call.step(m_event, ok); }

private:
    Call& m_call;
    Event m_event;
};

}  // namespace nimbrel
