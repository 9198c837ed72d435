#pragma once

#include "app/core/container/container.h"
#include "app/core/container/factory_provider.h"
#include "app/core/container/notifier.h"

#include <functional>
#include <memory>

namespace quil {

template <typename N>
class NotifierCell;

// A notifier cell: holds the state of a Notifier object of type N, made once per cell and kept
// across rebuilds. `Container::notifier` gives the object. See container.h for how cells are
// declared.
template <typename N>
class NotifierProvider final
    : public FactoryProvider<NotifierCell<N>, std::function<std::shared_ptr<N>(CellRef)>> {
public:
    // May give a subclass of N (a fake with its own build).
    using Factory = std::function<std::shared_ptr<N>(CellRef)>;

    explicit NotifierProvider(QString name, CellLifetime lifetime = CellLifetime::keepAlive)
        : NotifierProvider(std::move(name), [](CellRef) { return std::make_shared<N>(); }, lifetime) {}
    NotifierProvider(QString name, Factory factory, CellLifetime lifetime = CellLifetime::keepAlive)
        : FactoryProvider<NotifierCell<N>, Factory>(std::move(name), std::move(factory), lifetime,
                                                    typeid(NotifierProvider)) {}
};

template <typename N>
class NotifierCell final : public StateCell<typename N::State> {
public:
    NotifierCell(Container& container, const ProviderBase& provider,
                 typename NotifierProvider<N>::Factory factory)
        : StateCell<typename N::State>(container, provider), m_factory(std::move(factory)) {}

    ~NotifierCell() override { detach(); }

    std::shared_ptr<N> notifier() {
        this->ensureBuilt();
        if (!m_notifier) {
            throw StateError(QStringLiteral("the notifier of ") + this->provider().name() +
                             QStringLiteral(" could not be made"));
        }
        return m_notifier;
    }

protected:
    void build(const CellRef& ref) override {
        if (!m_notifier) {
            m_notifier = m_factory(ref);
            m_notifier->m_cell = this;
            m_notifier->m_ref = ref;
        }
        this->setState(m_notifier->build(ref));
    }

    // The object goes with the cell, not with a rebuild; others may still hold it.
    void disposed() override { detach(); }

private:
    void detach() {
        if (m_notifier) {
            m_notifier->m_cell = nullptr;
            m_notifier->m_ref.reset();
        }
    }

    typename NotifierProvider<N>::Factory m_factory;
    std::shared_ptr<N> m_notifier;
};

}  // namespace quil
