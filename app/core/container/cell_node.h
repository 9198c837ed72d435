#pragma once

#include "app/core/async/stream.h"
#include "app/core/container/keep_alive_link.h"
#include "app/core/container/provider_base.h"
#include "app/core/error/app_error.h"
#include "app/core/time/clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace quil {

class CellRef;
class Container;

// The untyped part of one cell inside a container: its build, its links to the cells it watches
// and to those that watch it, its listeners' count, keep-alive links, the dispose delay and the
// callbacks that run when its state is thrown away. Owned by the container; used on the app's
// event loop only. The typed state lives in StateCell.
class CellNode : public std::enable_shared_from_this<CellNode> {
public:
    CellNode(Container& container, const ProviderBase& provider);
    virtual ~CellNode();
    CellNode(const CellNode&) = delete;
    CellNode& operator=(const CellNode&) = delete;

    const ProviderBase& provider() const { return m_provider; }
    Container& container() const { return m_container; }
    bool isDisposed() const { return m_disposed; }
    // Bumped by every rebuild; work started by an older build checks it before touching state.
    std::uint64_t generation() const { return m_generation; }

    // Builds the cell on first use. A cell that needs itself while building is a StateError.
    void ensureBuilt();
    // `dependent` rebuilds whenever this cell's state changes.
    void addDependent(CellNode& dependent);

    void addListener();
    void removeListener();
    void addDisposer(std::function<void()> disposer);
    void holdSubscription(Subscription subscription);
    KeepAliveLink keepAlive();
    void releaseLink(std::uint64_t generation);
    void setDisposeDelay(Duration delay);

    // Nothing listens, watches or holds a link: an auto-dispose cell may go.
    bool isUnused() const;
    // Runs the disposers and cuts every link; the container forgets the node afterwards.
    void dispose();
    // Throws the state away and builds anew now, as if a watched cell had changed. A cell that
    // is building or not yet built is left alone.
    void refresh();

protected:
    virtual void build(const CellRef& ref) = 0;
    virtual void failBuild(ErrorPtr error) = 0;
    virtual QString stateText() const = 0;
    // Called once when the cell goes, after its disposers ran.
    virtual void disposed() {}
    // Throws the old state away and builds anew, because a watched cell changed.
    virtual void rebuild();

    bool isBuilding() const { return m_building; }
    bool isBuilt() const { return m_built; }
    void buildNow();
    void tearDown();
    // Tells the observer (when there is one) and rebuilds the cells that watch this one.
    void publishChange(const std::function<QString()>& previousText);

private:
    void usageChanged();
    void startDelayTimer();

    Container& m_container;
    const ProviderBase& m_provider;
    std::uint64_t m_generation = 0;
    bool m_built = false;
    bool m_building = false;
    bool m_disposed = false;
    bool m_listened = false;
    int m_listeners = 0;
    int m_links = 0;
    std::set<CellNode*> m_dependents;
    std::vector<std::shared_ptr<CellNode>> m_dependencies;
    std::vector<std::function<void()>> m_disposers;
    std::vector<Subscription> m_subscriptions;
    std::optional<Duration> m_disposeDelay;
    bool m_delayLinkHeld = false;
    Timer m_delayTimer;
};

}  // namespace quil
