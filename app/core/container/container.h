#pragma once

// The app's dependency container: lazily made, observable cells.
//
// Declare a cell once, as a global next to the type it gives (include provider.h,
// future_provider.h, stream_provider.h or notifier_provider.h for the kind you declare):
//
//     inline const Provider<std::shared_ptr<HttpClient>> httpClientProvider{
//         "httpClientProvider", [](CellRef ref) {
//             const AppInfoEntity info = ref.watch(appInfoProvider).requireValue();  // copies
//             auto client = std::make_shared<HttpClient>(info.userAgent());
//             ref.onDispose([client]() { client->close(); });
//             return client;
//         }};
//
//     inline const FutureProvider<AppInfoEntity> appInfoProvider{
//         "appInfoProvider", [](CellRef ref) -> QCoro::Task<AppInfoEntity> {  // ref by value
//             co_return co_await AppInfo::load(ref.read(environmentProvider));
//         }};
//
//     inline const NotifierProvider<HapticService> hapticServiceProvider{"hapticServiceProvider"};
//     inline const StreamProvider<SystemInfo> statsProvider{
//         "statsProvider", [](CellRef ref) { ref.disposeDelay(10s); return ...stream...; },
//         CellLifetime::autoDispose};
//
// Use it through one Container (the app makes one at start-up; each test makes its own):
//
//     Container container({.overrides = {environmentProvider.overrideWithValue(Environment::prod)},
//                          .scheduler = &fakeClock, .observer = &observer});
//     auto client = container.read(httpClientProvider);           // made on first use, then kept
//     AppInfoEntity info = co_await container.future(appInfoProvider);
//     Subscription sub = container.listen(hapticServiceProvider,
//         [](const bool* previous, const bool& next) { ... }, Delivery::immediately);
//     co_await container.notifier(hapticServiceProvider)->heavyImpact();  // the Notifier object
//
// `watch` rebuilds the cell whenever the watched one changes; `read` and `watch` give copies.
//
// Value cells (Provider) hold what their factory returns; future cells (FutureProvider) hold an
// AsyncValue (loading, data, error) and share one SharedFuture among all who await them; stream
// cells (StreamProvider) hold an AsyncValue of the latest event; notifier cells (NotifierProvider)
// hold the state of a Notifier object that changes it through its own operations. A future cell
// without a value is a FutureProvider<Unit>.
//
// Coroutine factories are captureless lambdas or plain functions that take the CellRef by value:
// a coroutine's frame must not point into a closure or a reference that may go before it ends.
//
// Everything runs on the app's event loop. Auto-dispose cells go (their onDispose callbacks run)
// once nothing listens, watches or keeps them alive; the check runs from the event loop, so a cell
// read and then listened to at once is not lost in between.

#include "app/core/async/stream.h"
#include "app/core/container/cell_node.h"
#include "app/core/container/cell_observer.h"
#include "app/core/container/cell_ref.h"
#include "app/core/container/provider_base.h"
#include "app/core/container/state_cell.h"
#include "app/core/time/clock.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace quil {

struct ContainerOptions {
    // Factories that replace those of the cells they name, for this container only.
    std::vector<Override> overrides;
    // Runs the dispose delays; the system clock when null. Must outlive the container.
    Scheduler* scheduler = nullptr;
    // Must outlive the container.
    CellObserver* observer = nullptr;
};

// Owns the cells of one run (or one test). Cells are disposed newest first when it goes.
class Container {
public:
    explicit Container(ContainerOptions options = {});
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    template <typename P>
    typename P::Node::State read(const P& provider) {
        return cell(provider).state();
    }

    template <typename P>
    Subscription listen(const P& provider, typename P::Node::Listener listener,
                        Delivery delivery = Delivery::onChange) {
        return cell(provider).listen(std::move(listener), delivery);
    }

    template <typename P>
    auto future(const P& provider) {
        return cell(provider).future();
    }

    template <typename P>
    auto notifier(const P& provider) {
        return cell(provider).notifier();
    }

    // Whether the cell exists now (made and not disposed).
    bool exists(const ProviderBase& provider) const;
    // Builds the cell anew when it exists (a failed build is retried); the cells that watch it
    // follow. A cell that does not exist is left to be made on first use.
    void invalidate(const ProviderBase& provider);
    // Builds the cell anew when it exists and has failed: its build threw, or its state is an
    // error (a future, stream or notifier cell's). Anything else is left as it is.
    template <typename P>
    void retryIfFailed(const P& provider);

    template <typename P>
    typename P::Node& cell(const P& provider) {
        return static_cast<typename P::Node&>(node(provider));
    }
    // The node of `provider`, made and built on first use.
    CellNode& node(const ProviderBase& provider);

    Scheduler& scheduler() const { return *m_scheduler; }
    CellObserver* observer() const { return m_observer; }
    // Disposes of `node` from the event loop if it is an auto-dispose cell still unused by then.
    void scheduleDisposeCheck(CellNode& node);

private:
    void disposeUnused(const std::shared_ptr<CellNode>& node);

    Scheduler* m_scheduler;
    CellObserver* m_observer;
    std::vector<Override> m_overrides;
    std::unordered_map<const ProviderBase*, std::shared_ptr<CellNode>> m_nodes;
    std::vector<const ProviderBase*> m_order;
    // Posted dispose checks hold this weakly, so they do nothing once the container is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

template <typename P>
void Container::retryIfFailed(const P& provider) {
    if (!exists(provider)) {
        return;
    }
    bool failed = false;
    try {
        const auto state = read(provider);
        if constexpr (requires { state.hasError(); }) {
            failed = state.hasError();
        }
    } catch (...) {
        failed = true;
    }
    if (failed) {
        invalidate(provider);
    }
}

template <typename P>
auto CellRef::watch(const P& provider) const {
    auto me = self();
    auto& target = me->container().cell(provider);
    target.ensureBuilt();
    target.addDependent(*me);
    return typename P::Node::State(target.state());
}

template <typename P>
auto CellRef::read(const P& provider) const {
    return self()->container().read(provider);
}

template <typename P, typename L>
void CellRef::listen(const P& provider, L listener, Delivery delivery) const {
    auto me = self();
    me->holdSubscription(me->container().listen(provider, std::move(listener), delivery));
}

template <typename P, typename L>
void CellRef::listen(const P& provider, L listener) const {
    listen(provider, std::move(listener), Delivery::onChange);
}

template <typename P>
auto CellRef::future(const P& provider) const {
    return self()->container().future(provider);
}

template <typename P>
auto CellRef::notifier(const P& provider) const {
    return self()->container().notifier(provider);
}

}  // namespace quil
