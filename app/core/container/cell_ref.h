#pragma once

#include "app/core/container/keep_alive_link.h"
#include "app/core/time/clock.h"

#include <functional>
#include <memory>

namespace quil {

class CellNode;
class Container;
enum class Delivery;

// What a cell's factory (and a notifier) gets to reach the container: the cells it depends on,
// and the hooks of its own lifetime. A cheap handle, copied into coroutine factories by value;
// using it after its cell was disposed is a StateError, never a dangling access. The template
// members are defined in container.h.
class CellRef {
public:
    explicit CellRef(std::weak_ptr<CellNode> node) : m_node(std::move(node)) {}

    // The value of `provider`; this cell is rebuilt whenever it changes.
    template <typename P>
    auto watch(const P& provider) const;
    // The value of `provider` now, without depending on later changes.
    template <typename P>
    auto read(const P& provider) const;
    // Calls `listener` on each change of `provider` while this cell's current build lives.
    template <typename P, typename L>
    void listen(const P& provider, L listener, Delivery delivery) const;
    template <typename P, typename L>
    void listen(const P& provider, L listener) const;
    // The pending or finished run of a future or stream cell (not watched).
    template <typename P>
    auto future(const P& provider) const;
    template <typename P>
    auto notifier(const P& provider) const;

    // Runs when this build's state is thrown away (rebuild or disposal).
    void onDispose(std::function<void()> disposer) const;
    KeepAliveLink keepAlive() const;
    // Keeps this auto-dispose cell for `delay` after its last listener leaves.
    void disposeDelay(Duration delay) const;
    Scheduler& scheduler() const;
    Container& container() const;
    bool mounted() const;

private:
    std::shared_ptr<CellNode> self() const;

    std::weak_ptr<CellNode> m_node;
};

}  // namespace quil
