#pragma once

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <grpcpp/grpcpp.h>

#include "nimbrel-core/server_queue.h"

namespace nimbrel {

enum class StreamFault { None, DropAfterFirst };

// Where an admitted stream's messages come from. `subscribe(push)` starts handing messages to
// `push` (from any thread, possibly before it returns) and gives the function that stops it;
// `close(end)` registers how the server ends the stream when it closes, and gives the function
// that unregisters it, or nullopt when the server is already closing.
template <typename Message>
struct StreamSource {
    using Push = std::function<void(Message)>;
    using Stop = std::function<void()>;
    std::function<Stop(Push)> subscribe;
    std::function<std::optional<Stop>(std::function<void()>)> close;
    StreamFault fault = StreamFault::None;
};

// One call of a server-streaming method, from the moment the queue waits for it until gRPC is
// done with it. Its arrival starts the wait for the method's next call. `open` refuses the call
// with a status or gives the source its messages are written from, in order, one write at a
// time. The source holds only the shared state, so a message pushed while the call ends finds
// no call and is dropped. The call deletes itself once nothing of it is pending any more.
template <typename Request, typename Message>
class StreamCall {
public:
    using Ask = std::function<void(grpc::ServerContext*, Request*,
                                   grpc::ServerAsyncWriter<Message>*,
                                   grpc::ServerCompletionQueue*, void*)>;
    using Open = std::function<std::expected<StreamSource<Message>, grpc::Status>(
        const grpc::ServerContext&, const Request&)>;

    // Waits for the method's next call; nothing when the queue is closing.
    static void listen(ServerQueue& queue, Ask ask, Open open) {
        auto* call = new StreamCall(queue, std::move(ask), std::move(open));
        const bool asked = queue.askIfOpen([call] {
            call->m_ask(&call->m_context, &call->m_request, &call->m_writer, call->m_queue.get(),
                        &call->m_arrived);
        });
        if (!asked)
            delete call;
    }

private:
    enum class Event { arrived, wrote, finished, done };

    using Tag = CallTag<StreamCall, Event>;
    friend Tag;

    // What the source's pushes and the server's closing reach; `call` is null once the call
    // has ended.
    struct Shared {
        std::mutex mutex;
        StreamCall* call = nullptr;
        StreamFault fault = StreamFault::None;
        std::deque<Message> queue;
        bool writing = false;
        std::optional<grpc::Status> ending;
        bool endSent = false;

        void push(Message message) {
            std::lock_guard lock(mutex);
            if (call == nullptr || ending)
                return;
            queue.push_back(std::move(message));
            writeNext();
        }
        void writeNext() {
            if (call == nullptr || writing || ending || queue.empty())
                return;
            writing = true;
            ++call->m_pending;
            call->m_writer.Write(queue.front(), &call->m_wrote);
        }
        // The status goes out once no write is under way.
        void end(const grpc::Status& status) {
            if (call == nullptr || ending)
                return;
            ending = status;
            sendEnd();
        }
        void sendEnd() {
            if (call == nullptr || writing || endSent || !ending)
                return;
            endSent = true;
            ++call->m_pending;
            call->m_writer.Finish(*ending, &call->m_finished);
        }
    };

    StreamCall(ServerQueue& queue, Ask ask, Open open)
        : m_queue(queue), m_ask(std::move(ask)), m_open(std::move(open)), m_writer(&m_context),
          m_shared(std::make_shared<Shared>()) {
        m_shared->call = this;
        // Reported once the call has arrived and then ended, finished or cancelled.
        m_context.AsyncNotifyWhenDone(&m_done);
    }

    void step(Event event, bool ok) {
        switch (event) {
        case Event::arrived:
            if (!ok) {
                // The server is shutting down: no call came, and no end will be reported.
                delete this;
                return;
            }
            // Pending: the end's report, and this arrival until the stream is set up.
            m_pending = 2;
            listen(m_queue, m_ask, m_open);
            start();
            break;
        case Event::wrote:
            wrote(ok);
            break;
        case Event::finished:
            break;
        case Event::done:
            stop();
            break;
        }
        if (--m_pending == 0)
            delete this;
    }

    void start() {
        auto source = m_open(m_context, m_request);
        if (!source) {
            std::lock_guard lock(m_shared->mutex);
            m_shared->end(source.error());
            return;
        }
        m_shared->fault = source->fault;
        const std::weak_ptr<Shared> weak = m_shared;
        const auto end = [weak] {
            if (const auto shared = weak.lock()) {
                std::lock_guard lock(shared->mutex);
                shared->end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "core closing"));
            }
        };
        // Set up outside the call's lock: the source may push at once.
        auto unregister = source->close(end);
        auto unsubscribe = source->subscribe(
            [shared = m_shared](Message message) { shared->push(std::move(message)); });
        if (!unregister)
            end();
        {
            std::lock_guard lock(m_stopsMutex);
            if (!m_stopped) {
                m_unsubscribe = std::move(unsubscribe);
                m_unregister = std::move(unregister);
                return;
            }
        }
        // The call ended while it was being set up.
        unsubscribe();
        if (unregister)
            (*unregister)();
    }

    void wrote(bool ok) {
        std::lock_guard lock(m_shared->mutex);
        m_shared->queue.pop_front();
        m_shared->writing = false;
        if (!ok) {
            m_shared->end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream write failed"));
        } else if (m_shared->fault == StreamFault::DropAfterFirst) {
            m_shared->end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream dropped"));
        }
        m_shared->sendEnd();
        m_shared->writeNext();
    }

    // The call has ended: the source stops, outside the call's lock (a push may be waiting
    // for it while the source holds its own).
    void stop() {
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->call = nullptr;
        }
        std::function<void()> unsubscribe;
        std::optional<std::function<void()>> unregister;
        {
            std::lock_guard lock(m_stopsMutex);
            m_stopped = true;
            unsubscribe = std::move(m_unsubscribe);
            unregister = std::move(m_unregister);
        }
        if (unsubscribe)
            unsubscribe();
        if (unregister)
            (*unregister)();
    }

    ServerQueue& m_queue;
    Ask m_ask;
    Open m_open;
    grpc::ServerContext m_context;
    Request m_request;
    grpc::ServerAsyncWriter<Message> m_writer;
    std::shared_ptr<Shared> m_shared;
    std::mutex m_stopsMutex;
    bool m_stopped = false;
    std::function<void()> m_unsubscribe;
    std::optional<std::function<void()>> m_unregister;
    Tag m_arrived{*this, Event::arrived};
    Tag m_wrote{*this, Event::wrote};
    Tag m_finished{*this, Event::finished};
    Tag m_done{*this, Event::done};
    std::atomic<int> m_pending{0};
};

}  // namespace nimbrel
