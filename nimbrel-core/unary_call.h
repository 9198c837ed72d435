#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include <grpcpp/grpcpp.h>

#include "nimbrel-core/server_queue.h"

namespace nimbrel {

// One call of a unary method, from the moment the queue waits for it until gRPC is done with it.
// Its arrival starts the wait for the method's next call. `answer` gives the call's status (and
// fills the response), or nullopt to leave it unanswered until the caller gives up or the server
// shuts down. The call deletes itself once nothing of it is pending any more.
template <typename Request, typename Response>
class UnaryCall {
public:
    // Asks the server for the method's next call on the queue, with the given tag.
    using Ask = std::function<void(grpc::ServerContext*, Request*,
                                   grpc::ServerAsyncResponseWriter<Response>*,
                                   grpc::ServerCompletionQueue*, void*)>;
    using Answer = std::function<std::optional<grpc::Status>(const grpc::ServerContext&,
                                                             const Request&, Response&)>;

    // Waits for the method's next call; nothing when the queue is closing.
    static void listen(ServerQueue& queue, Ask ask, Answer answer) {
        auto* call = new UnaryCall(queue, std::move(ask), std::move(answer));
        const bool asked = queue.askIfOpen([call] {
            call->m_ask(&call->m_context, &call->m_request, &call->m_responder,
                        call->m_queue.get(), &call->m_arrived);
        });
        if (!asked)
            delete call;
    }

private:
    enum class Event { arrived, answered, done };

    using Tag = CallTag<UnaryCall, Event>;
    friend Tag;

    UnaryCall(ServerQueue& queue, Ask ask, Answer answer)
        : m_queue(queue), m_ask(std::move(ask)), m_answer(std::move(answer)),
          m_responder(&m_context) {
        // Reported once the call has arrived and then ended, answered or cancelled.
        m_context.AsyncNotifyWhenDone(&m_done);
    }

    void step(Event event, bool ok) {
        if (event == Event::arrived) {
            if (!ok) {
                // The server is shutting down: no call came, and no end will be reported.
                delete this;
                return;
            }
            // Pending: the end's report, and this answer until it is sent.
            m_pending = 2;
            listen(m_queue, m_ask, m_answer);
            if (const auto status = m_answer(m_context, m_request, m_response)) {
                ++m_pending;
                m_responder.Finish(m_response, *status, &m_answered);
            }
        }
        if (--m_pending == 0)
            delete this;
    }

    ServerQueue& m_queue;
    Ask m_ask;
    Answer m_answer;
    grpc::ServerContext m_context;
    Request m_request;
    Response m_response;
    grpc::ServerAsyncResponseWriter<Response> m_responder;
    Tag m_arrived{*this, Event::arrived};
    Tag m_answered{*this, Event::answered};
    Tag m_done{*this, Event::done};
    std::atomic<int> m_pending{0};
};

}  // namespace nimbrel
