#pragma once

#include "app/core/async/spawn.h"
#include "app/core/async/stream.h"
#include "app/core/container/cell_node.h"
#include "app/core/container/cell_text.h"

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quil {

// When a new listener first hears from a cell: at its next change, or at once with the current
// state (as a change from nothing).
enum class Delivery { onChange, immediately };

// A cell node with a state of type S and listeners of its changes. A change to an equal state is
// not a change. A build that throws leaves an error that every read rethrows until the next build.
template <typename S>
class StateCell : public CellNode {
public:
    using State = S;
    // `previous` is null when the listener hears the state for the first time.
    using Listener = std::function<void(const S* previous, const S& next)>;

    using CellNode::CellNode;

    const S& state() {
        ensureBuilt();
        if (m_error) {
            m_error.rethrow();
        }
        if (!m_state) {
            throw StateError(QStringLiteral("cell ") + provider().name() + QStringLiteral(" has no state"));
        }
        return *m_state;
    }

    void setState(S next) {
        if (isDisposed()) {
            return;
        }
        auto previous = std::exchange(m_state, std::optional<S>(std::move(next)));
        m_error = {};
        if (isBuilding() || !isBuilt()) {
            return;
        }
        publish(previous);
    }

    Subscription listen(Listener listener, Delivery delivery) {
        ensureBuilt();
        auto entry = std::make_shared<Entry>(Entry{std::move(listener)});
        m_entries.push_back(entry);
        addListener();
        auto state = std::make_shared<Subscription::State>();
        std::weak_ptr<CellNode> weakNode = weak_from_this();
        std::weak_ptr<Entry> weakEntry = entry;
        state->cancel = [weakNode, weakEntry]() {
            auto node = std::static_pointer_cast<StateCell>(weakNode.lock());
            auto entry = weakEntry.lock();
            if (node && entry && !node->isDisposed()) {
                std::erase(node->m_entries, entry);
                node->removeListener();
            }
        };
        if (delivery == Delivery::immediately && m_state) {
            const S current = *m_state;
            entry->listener(nullptr, current);
        }
        return Subscription(std::move(state));
    }

protected:
    QString stateText() const override {
        if (m_error) {
            return m_error->toString();
        }
        return m_state ? cellText(*m_state) : QStringLiteral("null");
    }

    // Tells watchers and listeners that the state object changed inside, which its equality
    // cannot see (a state holder that notified); `previous` and `next` are then the same object.
    void publishInPlaceChange() {
        if (isDisposed() || isBuilding() || !isBuilt() || !m_state) {
            return;
        }
        const auto current = m_state;
        deliver(current);
    }

    void failBuild(ErrorPtr error) override {
        m_state.reset();
        m_error = std::move(error);
    }

    void rebuild() override {
        auto previous = m_state;
        auto previousError = m_error;
        CellNode::rebuild();
        if (previousError && m_error == previousError) {
            return;
        }
        publish(previous);
    }

private:
    struct Entry {
        Listener listener;
    };

    static bool same(const std::optional<S>& a, const std::optional<S>& b) {
        if constexpr (std::equality_comparable<S>) {
            return a && b && *a == *b;
        } else {
            return false;
        }
    }

    void publish(const std::optional<S>& previous) {
        if (same(previous, m_state)) {
            return;
        }
        deliver(previous);
    }

    void deliver(const std::optional<S>& previous) {
        publishChange([&previous]() { return previous ? cellText(*previous) : QStringLiteral("null"); });
        if (!m_state) {
            return;
        }
        // Listeners may cancel themselves or others, or change this cell, while being told.
        const S current = *m_state;
        const auto entries = m_entries;
        for (const auto& entry : entries) {
            if (std::find(m_entries.begin(), m_entries.end(), entry) == m_entries.end()) {
                continue;
            }
            try {
                entry->listener(previous ? &*previous : nullptr, current);
            } catch (...) {
                reportUncaughtError(ErrorPtr::current());
            }
        }
    }

    std::optional<S> m_state;
    ErrorPtr m_error;
    std::vector<std::shared_ptr<Entry>> m_entries;
};

}  // namespace quil
