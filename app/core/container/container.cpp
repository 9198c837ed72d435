#include "app/core/container/container.h"

#include "app/core/async/main_thread.h"

#include <algorithm>

namespace quil {

Container::Container(ContainerOptions options)
    : m_scheduler(options.scheduler ? options.scheduler : &SystemClock::instance()),
      m_observer(options.observer),
      m_overrides(std::move(options.overrides)) {}

Container::~Container() {
    m_alive.reset();
    // Newest first: a cell goes before the cells it was built from.
    while (!m_order.empty()) {
        const auto* provider = m_order.back();
        m_order.pop_back();
        auto it = m_nodes.find(provider);
        if (it == m_nodes.end()) {
            continue;
        }
        auto node = it->second;
        m_nodes.erase(it);
        node->dispose();
    }
}

bool Container::exists(const ProviderBase& provider) const {
    return m_nodes.contains(&provider);
}

void Container::invalidate(const ProviderBase& provider) {
    auto it = m_nodes.find(&provider);
    if (it != m_nodes.end()) {
        // Held across the build, which may drop the container's own reference.
        auto node = it->second;
        node->refresh();
    }
}

CellNode& Container::node(const ProviderBase& provider) {
    auto it = m_nodes.find(&provider);
    if (it == m_nodes.end()) {
        const auto found = std::find_if(m_overrides.begin(), m_overrides.end(),
                                        [&](const Override& o) { return o.provider == &provider; });
        const void* factory = found == m_overrides.end() ? nullptr : found->factory.get();
        auto node = provider.makeNode(*this, factory);
        m_nodes.emplace(&provider, node);
        // Ordered after its build, so the cells it read come earlier and are disposed later.
        struct Record {
            Container& self;
            const ProviderBase* provider;
            ~Record() { self.m_order.push_back(provider); }
        } record{*this, &provider};
        node->ensureBuilt();
        return *node;
    }
    // Held across the build: a failing or re-entrant build must not free the node under us.
    auto node = it->second;
    node->ensureBuilt();
    return *node;
}

void Container::scheduleDisposeCheck(CellNode& node) {
    if (node.provider().lifetime() != CellLifetime::autoDispose) {
        return;
    }
    std::weak_ptr<int> alive = m_alive;
    std::weak_ptr<CellNode> weak = node.weak_from_this();
    postToMainThread([this, alive, weak]() {
        auto node = weak.lock();
        if (alive.lock() && node) {
            disposeUnused(node);
        }
    });
}

void Container::disposeUnused(const std::shared_ptr<CellNode>& node) {
    if (node->isDisposed() || !node->isUnused()) {
        return;
    }
    const auto* provider = &node->provider();
    auto it = m_nodes.find(provider);
    if (it == m_nodes.end() || it->second != node) {
        return;
    }
    m_nodes.erase(it);
    std::erase(m_order, provider);
    node->dispose();
}

}  // namespace quil
