#pragma once

#include "app/core/container/container.h"
#include "app/core/container/factory_provider.h"
#include "app/core/state/change_notifier.h"

#include <concepts>
#include <functional>
#include <memory>

namespace quil {

template <typename T>
class ChangeNotifierCell;

// A cell holding one change-notifying state holder (a controller, a page state). Its value is
// the holder itself; every `notifyListeners` of the holder counts as a change, so cells that
// `watch` it rebuild and its `listen`ers hear it (with the same object as previous and next).
// The cell disposes of the holder when its build is thrown away (a watched cell changed, or the
// cell went); a rebuild makes a new holder. See container.h for how cells are declared.
template <typename T>
    requires std::derived_from<T, ChangeNotifier>
class ChangeNotifierProvider final
    : public FactoryProvider<ChangeNotifierCell<T>, std::function<std::shared_ptr<T>(CellRef)>> {
public:
    // May give a subclass of T (a fake).
    using Factory = std::function<std::shared_ptr<T>(CellRef)>;

    explicit ChangeNotifierProvider(QString name, CellLifetime lifetime = CellLifetime::keepAlive)
        : ChangeNotifierProvider(std::move(name), [](CellRef) { return std::make_shared<T>(); }, lifetime) {}
    ChangeNotifierProvider(QString name, Factory factory, CellLifetime lifetime = CellLifetime::keepAlive)
        : FactoryProvider<ChangeNotifierCell<T>, Factory>(std::move(name), std::move(factory), lifetime,
                                                          typeid(ChangeNotifierProvider)) {}
};

template <typename T>
class ChangeNotifierCell final : public StateCell<std::shared_ptr<T>> {
public:
    ChangeNotifierCell(Container& container, const ProviderBase& provider,
                       typename ChangeNotifierProvider<T>::Factory factory)
        : StateCell<std::shared_ptr<T>>(container, provider), m_factory(std::move(factory)) {}

protected:
    void build(const CellRef& ref) override {
        std::shared_ptr<T> holder = m_factory(ref);
        if (!holder) {
            throw StateError(QStringLiteral("the factory of ") + this->provider().name() +
                             QStringLiteral(" gave no state holder"));
        }
        std::weak_ptr<CellNode> weak = this->weak_from_this();
        this->holdSubscription(holder->addListener([weak]() {
            if (auto node = weak.lock()) {
                static_cast<ChangeNotifierCell&>(*node).publishInPlaceChange();
            }
        }));
        ref.onDispose([holder]() { holder->dispose(); });
        this->setState(std::move(holder));
    }

private:
    typename ChangeNotifierProvider<T>::Factory m_factory;
};

}  // namespace quil
