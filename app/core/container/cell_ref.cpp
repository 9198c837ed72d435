/*
 * Each call locks the weak node afresh through self(), so a handle kept past its cell's disposal
 * throws StateError, while mounted() answers false instead.
 */
#include "app/core/container/cell_ref.h"

#include "app/core/container/cell_node.h"
#include "app/core/container/container.h"

namespace quil {

std::shared_ptr<CellNode> CellRef::self() const {
    auto node = m_node.lock();
    // A disposed node can still be locked while someone holds it, as Container::disposeUnused
    // does, so expiry alone proves too little.
    if (!node || node->isDisposed()) {
        throw StateError(QStringLiteral("the cell was disposed"));
    }
    return node;
}

bool CellRef::mounted() const {
    auto node = m_node.lock();
    return node && !node->isDisposed();
}

void CellRef::onDispose(std::function<void()> disposer) const {
    self()->addDisposer(std::move(disposer));
}

KeepAliveLink CellRef::keepAlive() const {
    return self()->keepAlive();
}

void CellRef::disposeDelay(Duration delay) const {
    self()->setDisposeDelay(delay);
}

Scheduler& CellRef::scheduler() const {
    return self()->container().scheduler();
}

Container& CellRef::container() const {
    return self()->container();
}

}  // namespace quil
