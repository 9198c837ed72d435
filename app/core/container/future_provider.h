#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/container/async_value.h"
#include "app/core/container/container.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace quil {

template <typename T>
class FutureCell;

// A future cell: runs its task once per build and holds its AsyncValue. Everyone who awaits
// `Container::future` of it shares the one run. See container.h for how cells are declared.
template <typename T>
class FutureProvider final : public ProviderBase {
public:
    using Node = FutureCell<T>;
    // Coroutine factories take the CellRef by value: it must outlive the first suspension.
    using Factory = std::function<QCoro::Task<T>(CellRef)>;

    FutureProvider(QString name, Factory factory, CellLifetime lifetime = CellLifetime::keepAlive)
        : ProviderBase(std::move(name), lifetime, typeid(FutureProvider)),
          m_factory(std::move(factory)) {}

    Override overrideWith(Factory factory) const {
        return {this, std::make_shared<const Factory>(std::move(factory))};
    }
    Override overrideWithValue(T value) const {
        return overrideWith([value](CellRef) { return ready(value); });
    }

    std::shared_ptr<CellNode> makeNode(Container& container,
                                       const void* overrideFactory) const override {
        const auto& factory =
            overrideFactory ? *static_cast<const Factory*>(overrideFactory) : m_factory;
        return std::make_shared<Node>(container, *this, factory);
    }

private:
    // A plain function, not a capturing coroutine lambda: its frame must not point into a closure
    // that may be gone before it ends.
    static QCoro::Task<T> ready(T value) { co_return value; }

    Factory m_factory;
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
        try {
            m_future = SharedFuture<T>::fromTask(m_factory(ref));
        } catch (...) {
            Completer<T> failed;
            failed.fail(ErrorPtr::current());
            m_future = failed.future();
        }
        std::weak_ptr<CellNode> weak = this->weak_from_this();
        const auto generation = this->generation();
        auto future = m_future;
        m_future.then([weak, generation, future]() {
            auto node = std::static_pointer_cast<FutureCell>(weak.lock());
            if (!node || node->isDisposed() || node->generation() != generation) {
                return;
            }
            try {
                node->setState(AsyncValue<T>::data(future.result()));
            } catch (...) {
                node->setState(AsyncValue<T>::error(ErrorPtr::current()));
            }
        });
    }

private:
    typename FutureProvider<T>::Factory m_factory;
    SharedFuture<T> m_future;
};

}  // namespace quil
