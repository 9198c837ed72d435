/*
 * Turns a factory function into a cell whose state is the factory's return value. Provider is the
 * declaration and carries the factory; ValueCell is the node that runs it in build and hands the
 * result to setState. The node keeps its factory because a rebuild calls it again.
 */
#pragma once

#include "app/core/container/container.h"
#include "app/core/container/factory_provider.h"

#include <functional>
#include <memory>

namespace quil {

template <typename T>
class ValueCell;

// A value cell: holds what its factory returns. See container.h for how cells are declared.
template <typename T>
class Provider final : public FactoryProvider<ValueCell<T>, std::function<T(CellRef)>> {
public:
    using Factory = std::function<T(CellRef)>;

    Provider(QString name, Factory factory, CellLifetime lifetime = CellLifetime::keepAlive)
        : FactoryProvider<ValueCell<T>, Factory>(std::move(name), std::move(factory), lifetime,
                                                 typeid(Provider)) {}

    // The replacement factory captures a copy of the value and ignores its CellRef, so the
    // overridden cell depends on no other cell.
    Override overrideWithValue(T value) const {
        return this->overrideWith([value](CellRef) { return value; });
    }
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
