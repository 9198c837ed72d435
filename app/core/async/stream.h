#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/error/app_error.h"

#include <functional>
#include <memory>
#include <vector>

namespace quil {

// A live listening on a stream. Cancelling it (or destroying it) stops delivery at once and tells
// the producer to release what it holds. Move-only; one owner decides when listening ends.
class Subscription {
public:
    struct State {
        bool active = true;
        std::function<void()> cancel;
    };

    Subscription() = default;
    explicit Subscription(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel();
    bool isActive() const { return m_state && m_state->active; }

private:
    std::shared_ptr<State> m_state;
};

template <typename T>
struct StreamListener {
    std::function<void(const T&)> onData;
    std::function<void(const ErrorPtr&)> onError;
    std::function<void()> onDone;
};

// The producer's end of one listening. Events after the end, or after the listener cancelled,
// are dropped. Used on the app's event loop only.
template <typename T>
class StreamSink {
public:
    explicit StreamSink(StreamListener<T> listener, std::shared_ptr<Subscription::State> sub)
        : m_listener(std::move(listener)), m_subscription(std::move(sub)) {}

    bool isActive() const { return m_subscription->active; }

    void add(const T& value) {
        if (isActive() && m_listener.onData) {
            m_listener.onData(value);
        }
    }
    void addError(const ErrorPtr& error) {
        if (isActive() && m_listener.onError) {
            m_listener.onError(error);
        }
    }
    template <typename E>
        requires std::is_base_of_v<AppError, E>
    void addError(E error) {
        addError(ErrorPtr::make(std::move(error)));
    }
    void close() {
        if (!isActive()) {
            return;
        }
        m_subscription->active = false;
        // A stream that ended by itself has nothing left for the listener to cancel; dropping the
        // canceller also breaks the cycle sink -> subscription -> canceller -> sink.
        m_subscription->cancel = nullptr;
        auto onDone = std::move(m_listener.onDone);
        m_listener = {};
        if (onDone) {
            onDone();
        }
    }

private:
    StreamListener<T> m_listener;
    std::shared_ptr<Subscription::State> m_subscription;
};

template <typename T>
using SinkPtr = std::shared_ptr<StreamSink<T>>;

// A push stream. Each `listen` runs the producer anew with a fresh sink (a single-listener
// stream per listening); the producer returns what to do when the listener cancels. A stream
// that many share is made by StreamController. Errors do not end a stream.
template <typename T>
class Stream {
public:
    using Canceller = std::function<void()>;
    using Producer = std::function<Canceller(SinkPtr<T>)>;

    Stream() : Stream(empty()) {}
    explicit Stream(Producer producer)
        : m_producer(std::make_shared<Producer>(std::move(producer))) {}

    Subscription listen(StreamListener<T> listener) const {
        auto state = std::make_shared<Subscription::State>();
        auto sink = std::make_shared<StreamSink<T>>(std::move(listener), state);
        Subscription subscription(state);
        auto canceller = (*m_producer)(sink);
        if (!state->active) {
            // Ended while starting: release the producer's resources at once.
            if (canceller) {
                canceller();
            }
            return subscription;
        }
        state->cancel = std::move(canceller);
        return subscription;
    }

    Subscription listen(std::function<void(const T&)> onData,
                        std::function<void(const ErrorPtr&)> onError = {},
                        std::function<void()> onDone = {}) const {
        return listen(StreamListener<T>{std::move(onData), std::move(onError), std::move(onDone)});
    }

    template <typename F, typename U = std::invoke_result_t<F, const T&>>
    Stream<U> map(F mapper) const {
        auto source = *this;
        return Stream<U>([source, mapper](SinkPtr<U> sink) -> typename Stream<U>::Canceller {
            auto sub = std::make_shared<Subscription>(source.listen(
                [sink, mapper](const T& value) { sink->add(mapper(value)); },
                [sink](const ErrorPtr& error) { sink->addError(error); },
                [sink]() { sink->close(); }));
            return [sub]() { sub->cancel(); };
        });
    }

    template <typename P>
    Stream<T> where(P predicate) const {
        auto source = *this;
        return Stream<T>([source, predicate](SinkPtr<T> sink) -> Canceller {
            auto sub = std::make_shared<Subscription>(source.listen(
                [sink, predicate](const T& value) {
                    if (predicate(value)) {
                        sink->add(value);
                    }
                },
                [sink](const ErrorPtr& error) { sink->addError(error); },
                [sink]() { sink->close(); }));
            return [sub]() { sub->cancel(); };
        });
    }

    static Stream empty() {
        return Stream([](SinkPtr<T> sink) -> Canceller {
            sink->close();
            return {};
        });
    }

    static Stream fromValues(std::vector<T> values) {
        return Stream([values = std::move(values)](SinkPtr<T> sink) -> Canceller {
            for (const auto& value : values) {
                if (!sink->isActive()) {
                    break;
                }
                sink->add(value);
            }
            sink->close();
            return {};
        });
    }

    static Stream error(ErrorPtr error) {
        return Stream([error](SinkPtr<T> sink) -> Canceller {
            sink->addError(error);
            sink->close();
            return {};
        });
    }

    // The first item; the first error is thrown; a stream that ends empty throws StateError.
    QCoro::Task<T> first() const {
        Completer<T> result;
        auto sub = std::make_shared<Subscription>();
        *sub = listen(
            [result, sub](const T& value) mutable {
                result.complete(value);
                sub->cancel();
            },
            [result, sub](const ErrorPtr& error) mutable {
                result.fail(error);
                sub->cancel();
            },
            [result]() mutable { result.fail(StateError(QStringLiteral("No element"))); });
        // A stream that delivers while it is being listened to ends the wait before `sub` holds
        // the subscription; it is cancelled here, or it would stay listened to for good.
        if (result.isCompleted()) {
            sub->cancel();
        }
        co_return co_await result.future();
    }

private:
    std::shared_ptr<Producer> m_producer;
};

// A hot stream many can listen to at once (a broadcast stream). Listeners joining late see only
// later events. Used on the app's event loop only.
template <typename T>
class StreamController {
public:
    StreamController() : m_shared(std::make_shared<Shared>()) {}

    // Called when the first listener arrives and when the last one leaves.
    void setOnListen(std::function<void()> onListen) { m_shared->onListen = std::move(onListen); }
    void setOnCancel(std::function<void()> onCancel) { m_shared->onCancel = std::move(onCancel); }

    Stream<T> stream() const {
        std::weak_ptr<Shared> weak = m_shared;
        return Stream<T>([weak](SinkPtr<T> sink) -> typename Stream<T>::Canceller {
            auto shared = weak.lock();
            if (!shared || shared->closed) {
                sink->close();
                return {};
            }
            shared->sinks.push_back(sink);
            if (shared->sinks.size() == 1 && shared->onListen) {
                shared->onListen();
            }
            return [weak, sink]() {
                if (auto live = weak.lock()) {
                    std::erase(live->sinks, sink);
                    if (live->sinks.empty() && live->onCancel) {
                        live->onCancel();
                    }
                }
            };
        });
    }

    void add(const T& value) {
        for (auto& sink : snapshot()) {
            sink->add(value);
        }
    }
    void addError(const ErrorPtr& error) {
        for (auto& sink : snapshot()) {
            sink->addError(error);
        }
    }
    void close() {
        m_shared->closed = true;
        auto sinks = std::move(m_shared->sinks);
        m_shared->sinks.clear();
        for (auto& sink : sinks) {
            sink->close();
        }
    }
    bool hasListener() const { return !m_shared->sinks.empty(); }
    bool isClosed() const { return m_shared->closed; }

private:
    struct Shared {
        std::vector<SinkPtr<T>> sinks;
        std::function<void()> onListen;
        std::function<void()> onCancel;
        bool closed = false;
    };

    std::vector<SinkPtr<T>> snapshot() const { return m_shared->sinks; }

    std::shared_ptr<Shared> m_shared;
};

}  // namespace quil
