#pragma once

#include "app/core/async/stream.h"
#include "app/core/error/app_error.h"
#include "app/core/utils/result.h"

#include <qcoro/qcorotask.h>

#include <functional>

namespace quil {

// A task that yields a result when run; running it again runs the work again.
template <typename R, typename F>
using DeferredResult = std::function<QCoro::Task<Result<R, F>>()>;

template <typename F>
using ErrorMapper = std::function<F(const ErrorPtr& error, const StackTrace& trace)>;

// Wraps `run` so that anything it throws, at once or later, becomes a failure made by `onError`.
// The returned task never fails.
template <typename R, typename F>
DeferredResult<R, F> exceptionHandler(std::function<QCoro::Task<Result<R, F>>()> run,
                                      ErrorMapper<F> onError) {
    return [run = std::move(run), onError = std::move(onError)]() -> QCoro::Task<Result<R, F>> {
        ErrorPtr error;
        try {
            co_return co_await run();
        } catch (...) {
            error = ErrorPtr::current();
        }
        co_return Failed<F>(onError(error, error ? error->trace() : StackTrace{}));
    };
}

// Each item becomes a value result, each error event one failure result in its place; the
// stream goes on with later events and ends when the source ends.
template <typename T, typename F>
Stream<Result<T, F>> handleExceptions(Stream<T> source, ErrorMapper<F> mapper) {
    using Out = Result<T, F>;
    return Stream<Out>([source, mapper](SinkPtr<Out> sink) -> typename Stream<Out>::Canceller {
        auto sub = std::make_shared<Subscription>(source.listen(
            [sink](const T& value) { sink->add(Out(value)); },
            [sink, mapper](const ErrorPtr& error) {
                sink->add(Out(Failed<F>(mapper(error, error ? error->trace() : StackTrace{}))));
            },
            [sink]() { sink->close(); }));
        return [sub]() { sub->cancel(); };
    });
}

}  // namespace quil
