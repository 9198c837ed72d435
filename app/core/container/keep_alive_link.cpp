/*
 * Gives a held link back to its cell at most once, on close, destruction or reassignment.
 */
#include "app/core/container/keep_alive_link.h"

#include "app/core/container/cell_node.h"

namespace quil {

KeepAliveLink& KeepAliveLink::operator=(KeepAliveLink&& other) noexcept {
    if (this != &other) {
        // Overwriting m_node without this would lose the old link unreleased.
        close();
        m_node = std::move(other.m_node);
        m_generation = other.m_generation;
    }
    return *this;
}

void KeepAliveLink::close() {
    // Emptying m_node first makes a second close do nothing.
    if (auto node = std::exchange(m_node, {}).lock()) {
        node->releaseLink(m_generation);
    }
}

}  // namespace quil
