/*
 * Builds the support console's controller around one native bridge and an HTTP backend. The bridge
 * supplies the device identity to the backend, is handed to the controller twice, and forwards
 * open requests to it. Binding those requests runs on its own while the factory starts the
 * controller and returns; disposal unbinds them.
 */
#include "app/quil/quil_black_box_provider.h"

#include "app/core/async/spawn.h"
#include "app/core/logging/logger.h"
#include "app/core/platform/native_messenger.h"
#include "app/quil/data/black_box_io.h"
#include "app/quil/data/service_clients_provider.h"
#include "app/quil/quil_diagnostics_provider.h"

namespace quil {
namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("quilBlackBoxProvider"), LoggerGroup::application);
    return instance;
}

// The console then works without open requests; nothing else depends on them.
QCoro::Task<void> bindOpenRequests(NativeBlackBox bridge, std::weak_ptr<BlackBoxController> controller) {
    try {
        // Binding is spawned and nobody awaits it, so a failure has to end in this coroutine. A
        // request that arrives after the controller is gone finds the lock empty and is dropped.
        co_await bridge.bindOpenRequests([controller]() {
            if (auto held = controller.lock()) {
                held->requestOpen();
            }
        });
    } catch (...) {
        logger().warning(QStringLiteral("Console open requests are not taken"), ErrorPtr::current());
    }
}

}  // namespace

std::shared_ptr<BlackBoxController> makeQuilBlackBox(CellRef ref) {
    Scheduler& scheduler = ref.scheduler();
    // Shared, because the identity source, the controller and the dispose callback each hold it
    // and may outlive this call.
    const auto bridge = std::make_shared<NativeBlackBox>(
        MethodChannel(QString::fromLatin1(NativeBlackBox::kChannel), *ref.read(nativeMessengerProvider), scheduler));
    BlackBoxDeviceIdentitySource identity = [bridge]() { return bridge->deviceIdentity(); };
    auto backend = std::make_shared<HttpBlackBoxBackend>(HttpBlackBoxBackend::defaultBase(), std::move(identity),
                                                         ref.read(serviceClientsProvider), scheduler);
    auto controller = std::make_shared<BlackBoxController>(std::move(backend), installedVersion(ref), bridge, bridge);

    // Weakly: the channel's handler must not keep a disposed console alive.
    spawn(bindOpenRequests(*bridge, controller));
    controller->initialize();
    ref.onDispose([bridge]() { bridge->unbindOpenRequests(); });
    return controller;
}

}  // namespace quil
