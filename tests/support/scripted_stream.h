#pragma once

#include "app/core/async/stream.h"
#include "app/nimbrelcore/grpc/grpc_error.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace quil::test {

// A scripted server-stream method of a fake client. Each open is recorded; each listening gets
// what the test pushes from then on, until the test ends or fails the stream or the listener
// cancels. Mirrors a gRPC stream: an error is followed by the end.
template <typename Request, typename Item>
class ScriptedStream {
public:
    ScriptedStream() : m_state(std::make_shared<State>()) {}

    Stream<Item> open(Request request) {
        m_state->requests.push_back(std::move(request));
        std::weak_ptr<State> weak = m_state;
        return Stream<Item>([weak](SinkPtr<Item> sink) -> typename Stream<Item>::Canceller {
            auto state = weak.lock();
            if (!state) {
                sink->close();
                return {};
            }
            state->sinks.push_back(sink);
            ++state->listens;
            return [weak, sink]() {
                if (auto live = weak.lock()) {
                    std::erase(live->sinks, sink);
                    ++live->cancels;
                }
            };
        });
    }

    const std::vector<Request>& requests() const { return m_state->requests; }

    void add(const Item& item) {
        for (auto& sink : snapshot()) {
            sink->add(item);
        }
    }
    // An error, then the end, to every listening.
    void fail(ErrorPtr error) {
        for (auto& sink : snapshot()) {
            sink->addError(error);
        }
        end();
    }
    void failWithGrpc(int code, QString message = {}) {
        fail(ErrorPtr::make(GrpcError(code, std::move(message))));
    }
    void end() {
        auto sinks = std::move(m_state->sinks);
        m_state->sinks.clear();
        for (auto& sink : sinks) {
            sink->close();
        }
    }

    std::size_t activeListeners() const { return m_state->sinks.size(); }
    int listenCount() const { return m_state->listens; }
    int cancelCount() const { return m_state->cancels; }

private:
    struct State {
        std::vector<Request> requests;
        std::vector<SinkPtr<Item>> sinks;
        int listens = 0;
        int cancels = 0;
    };

    std::vector<SinkPtr<Item>> snapshot() const { return m_state->sinks; }

    std::shared_ptr<State> m_state;
};

}  // namespace quil::test
