/*
 * Runs a cell's life as a series of builds: each one gathers dependencies, disposers,
 * subscriptions and links, and tearDown drops them before the next build or at disposal. Changes
 * travel to the dependents, which publishChange rebuilds; usage travels the other way, so a cell
 * that loses its last listener or dependent starts its dispose delay and asks the container for a
 * dispose check. A cell owns its dependencies through shared pointers but knows its dependents by
 * raw pointer, so the two sides must be unlinked together.
 */
#include "app/core/container/cell_node.h"

#include "app/core/async/spawn.h"
#include "app/core/container/cell_observer.h"
#include "app/core/container/cell_ref.h"
#include "app/core/container/container.h"

#include <algorithm>

namespace quil {

CellNode::CellNode(Container& container, const ProviderBase& provider)
    : m_container(container), m_provider(provider) {}

CellNode::~CellNode() = default;

void CellNode::ensureBuilt() {
    if (m_built) {
        return;
    }
    if (m_building) {
        throw StateError(QStringLiteral("cell ") + m_provider.name() + QStringLiteral(" depends on itself"));
    }
    buildNow();
    if (auto* observer = m_container.observer()) {
        observer->didAddProvider(m_provider, stateText());
    }
    if (!m_listened) {
        // Made by a plain read: nobody holds it yet, so the delay and the dispose check start now.
        startDelayTimer();
        m_container.scheduleDisposeCheck(*this);
    }
}

void CellNode::buildNow() {
    m_building = true;
    try {
        build(CellRef(weak_from_this()));
    } catch (...) {
        // A build that throws still ends as built, so ensureBuilt does not run it again; only a
        // rebuild does.
        failBuild(ErrorPtr::current());
    }
    m_building = false;
    m_built = true;
}

void CellNode::rebuild() {
    tearDown();
    buildNow();
    // A cell rebuilt while nobody listens (within its dispose delay) counts its delay afresh;
    // otherwise its new keep-alive link would never be released.
    if (!m_listened) {
        startDelayTimer();
        m_container.scheduleDisposeCheck(*this);
    }
}

void CellNode::tearDown() {
    // Raised first, so that keep-alive links and delay timers from the old build no longer match
    // and cannot lower the new build's link count.
    ++m_generation;
    m_delayTimer.cancel();
    m_disposeDelay.reset();
    m_delayLinkHeld = false;
    m_links = 0;
    // Disposers run newest first, like the unwinding of what the build set up.
    auto disposers = std::exchange(m_disposers, {});
    for (auto it = disposers.rbegin(); it != disposers.rend(); ++it) {
        try {
            (*it)();
        } catch (...) {
            reportUncaughtError(ErrorPtr::current());
        }
    }
    auto subscriptions = std::exchange(m_subscriptions, {});
    subscriptions.clear();
    auto dependencies = std::exchange(m_dependencies, {});
    // The local list keeps each dependency alive during the call; losing its last watcher here may
    // start its own delay and dispose check.
    for (auto& dependency : dependencies) {
        dependency->m_dependents.erase(this);
        dependency->usageChanged();
    }
}

void CellNode::refresh() {
    if (m_built && !m_building && !m_disposed) {
        rebuild();
    }
}

void CellNode::dispose() {
    if (m_disposed) {
        return;
    }
    tearDown();
    m_disposed = true;
    disposed();
    if (auto* observer = m_container.observer()) {
        observer->didDisposeProvider(m_provider);
    }
}

void CellNode::publishChange(const std::function<QString()>& previousText) {
    if (auto* observer = m_container.observer()) {
        observer->didUpdateProvider(m_provider, previousText(), stateText());
    }
    // A copy: a rebuilding dependent leaves and rejoins the set while we walk it.
    const std::vector<CellNode*> dependents(m_dependents.begin(), m_dependents.end());
    for (auto* dependent : dependents) {
        // An earlier rebuild in this loop may have taken a later dependent out of the set, so
        // membership is checked before its pointer is used.
        if (m_dependents.contains(dependent) && !dependent->m_building) {
            dependent->rebuild();
        }
    }
}

void CellNode::addDependent(CellNode& dependent) {
    // Watching the same cell twice adds nothing, which keeps this set and the dependent's list
    // paired one to one.
    if (!m_dependents.insert(&dependent).second) {
        return;
    }
    dependent.m_dependencies.push_back(shared_from_this());
    usageChanged();
}

void CellNode::addListener() {
    ++m_listeners;
    usageChanged();
}

void CellNode::removeListener() {
    m_listeners = std::max(0, m_listeners - 1);
    usageChanged();
}

void CellNode::addDisposer(std::function<void()> disposer) {
    m_disposers.push_back(std::move(disposer));
}

void CellNode::holdSubscription(Subscription subscription) {
    m_subscriptions.push_back(std::move(subscription));
}

KeepAliveLink CellNode::keepAlive() {
    ++m_links;
    return KeepAliveLink(weak_from_this(), m_generation);
}

void CellNode::releaseLink(std::uint64_t generation) {
    // A link from an earlier build has already been written off by tearDown, so releasing it late
    // does nothing.
    if (generation != m_generation || m_links == 0) {
        return;
    }
    if (--m_links == 0) {
        m_container.scheduleDisposeCheck(*this);
    }
}

void CellNode::setDisposeDelay(Duration delay) {
    m_disposeDelay = delay;
    // The delay counts as one keep-alive link, taken at most once at a time; a further call only
    // changes the length that the next timer uses.
    if (!m_delayLinkHeld) {
        m_delayLinkHeld = true;
        ++m_links;
    }
}

bool CellNode::isUnused() const {
    return m_listeners == 0 && m_dependents.empty() && m_links == 0;
}

void CellNode::usageChanged() {
    const bool listened = m_listeners > 0 || !m_dependents.empty();
    // Only the switch between used and unused matters: going from two listeners to one returns
    // here, going from one to none continues if no dependent is left.
    if (listened == m_listened || m_disposed) {
        return;
    }
    m_listened = listened;
    if (listened) {
        m_delayTimer.cancel();
        // A listener back after the delay ran out takes the link again, so the next time it
        // leaves the full delay applies once more.
        if (m_disposeDelay && !m_delayLinkHeld) {
            m_delayLinkHeld = true;
            ++m_links;
        }
        return;
    }
    startDelayTimer();
    // While the delay's link is held isUnused stays false, so such a cell has to wait for the
    // timer to release it.
    m_container.scheduleDisposeCheck(*this);
}

void CellNode::startDelayTimer() {
    if (!m_disposeDelay || !m_delayLinkHeld) {
        return;
    }
    std::weak_ptr<CellNode> weak = weak_from_this();
    const auto generation = m_generation;
    m_delayTimer = m_container.scheduler().singleShot(*m_disposeDelay, [weak, generation]() {
        auto node = weak.lock();
        if (!node || node->m_generation != generation || !node->m_delayLinkHeld) {
            return;
        }
        // Cleared before the release so that a returning listener can take the link again. If it
        // was the only link, the count goes from 1 to 0 and releaseLink schedules the dispose
        // check.
        node->m_delayLinkHeld = false;
        node->releaseLink(generation);
    });
}

}  // namespace quil
