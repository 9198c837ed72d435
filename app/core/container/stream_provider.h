#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/async/stream.h"
#include "app/core/container/async_value.h"
#include "app/core/container/container.h"
#include "app/core/container/factory_provider.h"

#include <functional>
#include <memory>

namespace quil {

template <typename T>
class StreamCell;

// A stream cell: listens to the stream its factory returns while it lives and holds the latest
// event as an AsyncValue (an error event is the state until the next value). `Container::future`
// gives the first event. See container.h for how cells are declared.
template <typename T>
class StreamProvider final : public FactoryProvider<StreamCell<T>, std::function<Stream<T>(CellRef)>> {
public:
    using Factory = std::function<Stream<T>(CellRef)>;

    StreamProvider(QString name, Factory factory, CellLifetime lifetime = CellLifetime::keepAlive)
        : FactoryProvider<StreamCell<T>, Factory>(std::move(name), std::move(factory), lifetime,
                                                  typeid(StreamProvider)) {}
};

template <typename T>
class StreamCell final : public StateCell<AsyncValue<T>> {
public:
    StreamCell(Container& container, const ProviderBase& provider,
               typename StreamProvider<T>::Factory factory)
        : StateCell<AsyncValue<T>>(container, provider), m_factory(std::move(factory)) {}

    // The first event of the current build's stream.
    SharedFuture<T> future() {
        this->ensureBuilt();
        return m_first.future();
    }

protected:
    void build(const CellRef& ref) override {
        this->setState(AsyncValue<T>::loading());
        m_first = Completer<T>();
        auto first = m_first;
        std::weak_ptr<CellNode> weak = this->weak_from_this();
        auto cell = [weak]() { return std::static_pointer_cast<StreamCell>(weak.lock()); };
        // The subscription belongs to this build: a rebuild or disposal cancels it.
        this->holdSubscription(m_factory(ref).listen(
            [cell, first](const T& value) mutable {
                first.complete(value);
                if (auto node = cell()) {
                    node->setState(AsyncValue<T>::data(value));
                }
            },
            [cell, first](const ErrorPtr& error) mutable {
                first.fail(error);
                if (auto node = cell()) {
                    node->setState(AsyncValue<T>::error(error));
                }
            },
            [first]() mutable {
                first.fail(StateError(QStringLiteral("the stream ended without a value")));
            }));
    }

private:
    typename StreamProvider<T>::Factory m_factory;
    Completer<T> m_first;
};

}  // namespace quil
