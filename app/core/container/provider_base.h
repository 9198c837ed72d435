#pragma once

#include <QString>

#include <memory>
#include <typeinfo>

namespace quil {

class CellNode;
class Container;

// Whether the container keeps a cell for the whole run once made, or disposes of it as soon as
// nothing listens to it, watches it or holds a keep-alive link on it.
enum class CellLifetime { keepAlive, autoDispose };

// A replacement factory for one cell, given when a container is made (the test seam). The factory
// is type-erased here; the typed provider that made it casts it back.
struct Override {
    const class ProviderBase* provider = nullptr;
    std::shared_ptr<const void> factory;
};

// What every cell declaration has: a name, a lifetime and the way to make its node. Declarations
// are immutable globals; each container makes its own node per declaration, keyed by its address.
class ProviderBase {
public:
    ProviderBase(QString name, CellLifetime lifetime, const std::type_info& type)
        : m_name(std::move(name)), m_lifetime(lifetime), m_type(type) {}
    virtual ~ProviderBase() = default;
    ProviderBase(const ProviderBase&) = delete;
    ProviderBase& operator=(const ProviderBase&) = delete;

    // The declared name, or the cell's type when it has none.
    QString name() const;
    CellLifetime lifetime() const { return m_lifetime; }

    // Makes this cell's node; `overrideFactory` is the factory of an Override of this cell or null.
    virtual std::shared_ptr<CellNode> makeNode(Container& container,
                                               const void* overrideFactory) const = 0;

private:
    QString m_name;
    CellLifetime m_lifetime;
    const std::type_info& m_type;
};

}  // namespace quil
