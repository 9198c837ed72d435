#pragma once

#include "app/core/async/stream.h"
#include "app/core/time/clock.h"

#include <algorithm>
#include <functional>
#include <memory>

namespace quil {

// Keeps a server stream alive: whenever the source fails or ends it is opened again after a
// back-off of 1 s doubling to at most 30 s, reset to 1 s by any item. Errors go to `onError` and
// never reach the result, which never ends by itself; cancelling the listening stops any pending
// reconnection. `scheduler` must outlive every listening.
template <typename T>
Stream<T> reconnectingStream(std::function<Stream<T>()> connect,
                             std::function<void(const ErrorPtr&)> onError, Scheduler& scheduler) {
    return Stream<T>([connect, onError, &scheduler](SinkPtr<T> sink) -> typename Stream<T>::Canceller {
        struct State : std::enable_shared_from_this<State> {
            std::function<Stream<T>()> connect;
            std::function<void(const ErrorPtr&)> onError;
            Scheduler* scheduler = nullptr;
            SinkPtr<T> sink;
            bool cancelled = false;
            Subscription source;
            Timer pending;
            Duration delay = std::chrono::seconds(1);

            void open() {
                if (cancelled) {
                    return;
                }
                std::weak_ptr<State> weak = this->shared_from_this();
                try {
                    source = connect().listen(
                        [weak](const T& item) {
                            if (auto self = weak.lock()) {
                                self->delay = std::chrono::seconds(1);
                                self->sink->add(item);
                            }
                        },
                        [weak](const ErrorPtr& error) {
                            if (auto self = weak.lock()) {
                                // The source is done at its first error.
                                self->source.cancel();
                                self->report(error);
                                self->schedule();
                            }
                        },
                        [weak]() {
                            if (auto self = weak.lock()) {
                                self->schedule();
                            }
                        });
                } catch (...) {
                    report(ErrorPtr::current());
                    schedule();
                }
            }

            void report(const ErrorPtr& error) {
                if (onError) {
                    onError(error);
                }
            }

            void schedule() {
                if (cancelled || pending.isActive()) {
                    return;
                }
                std::weak_ptr<State> weak = this->shared_from_this();
                pending = scheduler->singleShot(delay, [weak]() {
                    if (auto self = weak.lock()) {
                        self->open();
                    }
                });
                delay = std::min<Duration>(delay * 2, std::chrono::seconds(30));
            }
        };

        auto state = std::make_shared<State>();
        state->connect = connect;
        state->onError = onError;
        state->scheduler = &scheduler;
        state->sink = sink;
        state->open();
        return [state]() {
            state->cancelled = true;
            state->pending.cancel();
            state->source.cancel();
        };
    });
}

}  // namespace quil
