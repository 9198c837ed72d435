#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <grpcpp/grpcpp.h>

#include "nimbrel-core/broadcast_hub.h"
#include "nimbrel-core/open_streams.h"

namespace nimbrel {

enum class StreamFault { None, DropAfterFirst };

// A server stream fed by a hub: each published value that the filter turns into a message is
// written in order. Deletes itself when gRPC is done with it. The hub's listener holds only
// the shared state, so a value published while the call ends finds no reactor and is dropped.
// When the server closes, `streams` ends the stream with UNAVAILABLE.
template <typename Message, typename Value>
class HubStreamReactor : public grpc::ServerWriteReactor<Message> {
public:
    using Convert = std::function<std::optional<Message>(const Value&)>;

    HubStreamReactor(BroadcastHub<Value>& hub, OpenStreams& streams, Convert convert,
                     StreamFault fault)
        : m_hub(hub), m_streams(streams), m_shared(std::make_shared<Shared>()) {
        m_shared->reactor = this;
        m_shared->convert = std::move(convert);
        m_shared->fault = fault;
        m_id = m_hub.subscribe([shared = m_shared](const Value& value) { shared->push(value); });
        const auto end = [weak = std::weak_ptr<Shared>(m_shared)] {
            if (const auto shared = weak.lock()) {
                std::lock_guard lock(shared->mutex);
                shared->finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "core closing"));
            }
        };
        m_openId = m_streams.add(end);
        if (!m_openId)
            end();
    }

    // Each reaction keeps its own reference to the shared state: OnDone may delete the reactor
    // as soon as Finish has been called.
    void OnWriteDone(bool ok) override {
        const auto shared = m_shared;
        std::lock_guard lock(shared->mutex);
        shared->queue.pop_front();
        shared->writing = false;
        if (!ok) {
            shared->finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream write failed"));
        } else if (shared->fault == StreamFault::DropAfterFirst) {
            shared->finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream dropped"));
        } else {
            shared->writeNext();
        }
    }

    void OnCancel() override {
        const auto shared = m_shared;
        std::lock_guard lock(shared->mutex);
        shared->finish(grpc::Status::CANCELLED);
    }

    void OnDone() override {
        m_hub.unsubscribe(m_id);
        if (m_openId)
            m_streams.remove(*m_openId);
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->reactor = nullptr;
        }
        delete this;
    }

private:
    struct Shared {
        // Recursive: gRPC may run a reaction inline from StartWrite on this thread.
        std::recursive_mutex mutex;
        HubStreamReactor* reactor = nullptr;
        Convert convert;
        StreamFault fault = StreamFault::None;
        std::deque<Message> queue;
        bool writing = false;
        bool finished = false;

        void push(const Value& value) {
            auto message = convert(value);
            if (!message)
                return;
            std::lock_guard lock(mutex);
            if (reactor == nullptr || finished)
                return;
            queue.push_back(std::move(*message));
            writeNext();
        }
        void writeNext() {
            if (writing || finished || queue.empty() || reactor == nullptr)
                return;
            writing = true;
            reactor->StartWrite(&queue.front());
        }
        void finish(const grpc::Status& status) {
            if (finished || reactor == nullptr)
                return;
            finished = true;
            reactor->Finish(status);
        }
    };

    BroadcastHub<Value>& m_hub;
    OpenStreams& m_streams;
    std::shared_ptr<Shared> m_shared;
    std::uint64_t m_id = 0;
    std::optional<std::uint64_t> m_openId;
};

}  // namespace nimbrel
