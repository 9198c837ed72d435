#pragma once

#include "app/core/container/container.h"

#include <functional>
#include <memory>

namespace quil {

template <typename T>
class ValueCell;

// A value cell: holds what its factory returns. See container.h for how cells are declared.
template <typename T>
class Provider final : public ProviderBase {
public:
    using Node = ValueCell<T>;
    using Factory = std::function<T(CellRef)>;

    Provider(QString name, Factory factory, CellLifetime lifetime = CellLifetime::keepAlive)
        : ProviderBase(std::move(name), lifetime, typeid(Provider)),
          m_factory(std::move(factory)) {}

    Override overrideWith(Factory factory) const {
        return {this, std::make_shared<const Factory>(std::move(factory))};
    }
    Override overrideWithValue(T value) const {
        return overrideWith([value](CellRef) { return value; });
    }

    std::shared_ptr<CellNode> makeNode(Container& container,
                                       const void* overrideFactory) const override {
        const auto& factory =
            overrideFactory ? *static_cast<const Factory*>(overrideFactory) : m_factory;
        return std::make_shared<Node>(container, *this, factory);
    }

private:
    Factory m_factory;
};

template <typename T>
class ValueCell final : public StateCell<T> {
public:
    ValueCell(Container& container, const ProviderBase& provider,
              typename Provider<T>::Factory factory)
        : StateCell<T>(container, provider), m_factory(std::move(factory)) {}

protected:
    void build(const CellRef& ref) override { this->setState(m_factory(ref)); }

private:
    typename Provider<T>::Factory m_factory;
};

}  // namespace quil
