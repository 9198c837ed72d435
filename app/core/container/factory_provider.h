#pragma once

#include "app/core/container/provider_base.h"

#include <memory>
#include <typeinfo>

namespace quil {

class Container;

// What the cell kinds share: a factory, its overrides and the node made over the factory in use.
// NodeT is constructed from (Container&, const ProviderBase&, const FactoryT&).
template <typename NodeT, typename FactoryT>
class FactoryProvider : public ProviderBase {
public:
    using Node = NodeT;
    using Factory = FactoryT;

    Override overrideWith(Factory factory) const {
        return {this, std::make_shared<const Factory>(std::move(factory))};
    }

    std::shared_ptr<CellNode> makeNode(Container& container,
                                       const void* overrideFactory) const override {
        const auto& factory =
            overrideFactory ? *static_cast<const Factory*>(overrideFactory) : m_factory;
        return std::make_shared<Node>(container, *this, factory);
    }

protected:
    FactoryProvider(QString name, Factory factory, CellLifetime lifetime, const std::type_info& type)
        : ProviderBase(std::move(name), lifetime, type), m_factory(std::move(factory)) {}

private:
    Factory m_factory;
};

}  // namespace quil
