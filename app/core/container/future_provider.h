#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/container/async_value.h"
#include "app/core/container/container.h"
#include "app/core/container/factory_provider.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace quil {

template <typename T>
class FutureCell;

// A future cell: runs its task once per build and holds its AsyncValue. Everyone who awaits
// `Container::future` of it shares the one run. See container.h for how cells are declared.
template <typename T>
class FutureProvider final : public FactoryProvider<FutureCell<T>, std::function<QCoro::Task<T>(CellRef)>> {
public:
    // Coroutine factories take the CellRef by value: it must outlive the first suspension.
    using Factory = std::function<QCoro::Task<T>(CellRef)>;

    FutureProvider(QString name, Factory factory, CellLifetime lifetime = CellLifetime::keepAlive)
        : FactoryProvider<FutureCell<T>, Factory>(std::move(name), std::move(factory), lifetime,
                                                  typeid(FutureProvider)) {}

    Override overrideWithValue(T value) const {
        return this->overrideWith([value](CellRef) { return ready(value); });
    }

private:
    // A plain function, not a capturing coroutine lambda: its frame must not point into a closure
    // that may be gone before it ends.
    static QCoro::Task<T> ready(T value) { co_return value; }
};

template <typename T>
class FutureCell final : public StateCell<AsyncValue<T>> {
public:
    FutureCell(Container& container, const ProviderBase& provider,
               typename FutureProvider<T>::Factory factory)
        : StateCell<AsyncValue<T>>(container, provider), m_factory(std::move(factory)) {}

    // The run of the current build; a rebuild starts a new one.
    SharedFuture<T> future() {
        this->ensureBuilt();
        return m_future;
    }

protected:
    void build(const CellRef& ref) override {
        this->setState(AsyncValue<T>::loading());
        Completer<T> completer;
        m_future = completer.future();
        std::optional<QCoro::Task<T>> task;
        try {
            task.emplace(m_factory(ref));
        } catch (...) {
            const auto error = ErrorPtr::current();
            this->setState(AsyncValue<T>::error(error));
            completer.fail(error);
            return;
        }
        settle(std::move(*task), this->weak_from_this(), this->generation(), completer);
    }

private:
    // The cell's state changes before the shared run completes, so whoever awaited the run finds
    // the cell loaded. A result of an older build is dropped; its waiters still get it.
    static QCoro::Task<void> settle(QCoro::Task<T> task, std::weak_ptr<CellNode> weak,
                                    std::uint64_t generation, Completer<T> completer) {
        std::optional<T> value;
        ErrorPtr error;
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = ErrorPtr::current();
        }
        auto node = std::static_pointer_cast<FutureCell>(weak.lock());
        if (node && !node->isDisposed() && node->generation() == generation) {
            node->setState(value ? AsyncValue<T>::data(*value) : AsyncValue<T>::error(error));
        }
        if (value) {
            completer.complete(std::move(*value));
        } else {
            completer.fail(error);
        }
    }

    typename FutureProvider<T>::Factory m_factory;
    SharedFuture<T> m_future;
};

}  // namespace quil
