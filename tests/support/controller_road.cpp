/*
 * Builds a controller over a sandboxed road, with a local TLS origin answering both the
 * subscription and the connectivity check. The constructor makes the road, then the origin, then
 * the controller, and two container listeners pass connection status and statistics on to it. The
 * overrides look up the road and the origin when a cell is read, so those cells must stay unread
 * until both exist. The destructor stops a running tunnel, then releases the parts in dependency
 * order.
 */
#include "tests/support/controller_road.h"

#include "app/core/platform/native_messenger.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/stats/notifier/stats_notifier.h"
#include "app/quil/data/connectivity_check.h"
#include "app/quil/data/file_subscription_store.h"
#include "app/quil/data/http_external_subscription_source.h"
#include "app/quil/data/http_subscription_source.h"
#include "app/quil/data/nimbrel_gateway.h"
#include "app/quil/data/service_clients_provider.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/quil_providers.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fixtures.h"
#include "tests/support/in_memory_key_value_store.h"

#include <QUrl>

namespace quil::test {
namespace {

const QString kServiceHost = QStringLiteral("api.quilvpn.example");

}  // namespace

std::string ControllerRoad::profilePath() {
    // The origin is scripted by path, so scheme, host and query are dropped: a URL with path /a/b
    // and query x=1 gives /a/b.
    return QUrl(appApiProfileUrl()).path().toStdString();
}

ControllerRoad::ControllerRoad() {
    AppLog::resetForTests();
    // Attached before the road is made, so events logged while the parts start are recorded too.
    AppLog::attach([this](const AppLog::Record& record) { m_records.push_back(record); });
    // The service's clients and the check's address are read only when first used, by then the
    // origin is up.
    m_road = std::make_unique<ConnectRoad>(std::vector<Override>{
        serviceClientsProvider.overrideWith([this](CellRef) {
            return HttpClientFactory(HttpClientOptions{
                .connectTo = {QStringLiteral("%1:443:127.0.0.1:%2").arg(kServiceHost).arg(m_origin->port())},
                .extraCaPem = m_origin->caPem()});
        }),
        // The app's native side answers whether a tunnel was left up, as it does in the product.
        nativeMessengerProvider.overrideWith([this](CellRef) -> BinaryMessenger* { return &m_road->host(); }),
        connectivityCheckUrlProvider.overrideWith([this](CellRef) {
            return m_origin->urlWithHost(QStringLiteral("localhost"), QString::fromLatin1(kCheckPath));
        }),
    });
    m_origin = std::make_unique<TestOrigin>(TestOrigin::Transport::tls,
                                            std::vector<std::string>{kServiceHost.toStdString(), "localhost"});
    m_origin->script(profilePath(),
                     ScriptedReply::ok(fixtureText(QStringLiteral("subscriptions/service_full.txt")).toStdString()));
    m_origin->script(kCheckPath, ScriptedReply::withStatus(204));

    Container& container = m_road->container();
    // This read runs the override above, which needs the origin's port and certificate, so it must
    // follow the origin's creation.
    const HttpClientFactory clients = container.read(serviceClientsProvider);
    const QString folder = m_folder.path();
    QuilController::Inputs inputs{
        .subscriptionSource = std::make_shared<HttpSubscriptionSource>(QString(64, QLatin1Char('T')), clients),
        .subscriptionStore = std::make_shared<FileSubscriptionStore>(folder),
        .externalSource = std::make_shared<HttpExternalSubscriptionSource>(clients),
        .externalStore = std::make_shared<FileExternalSubscriptionStore>(folder),
        .gateway = std::make_shared<NimbrelGateway>(container),
        .preferenceStore = std::make_shared<InMemoryKeyValueStore>(),
        .profileUrl = appApiProfileUrl(),
    };
    m_controller = std::make_shared<QuilController>(std::move(inputs), SystemClock::instance());

    // The listeners live in the container and hold the controller weakly, so they do not keep it
    // alive; a change that arrives after its release is dropped.
    std::weak_ptr<QuilController> weak = m_controller;
    m_status = container.listen(
        connectionNotifierProvider,
        [weak](const AsyncValue<ConnectionStatus>*, const AsyncValue<ConnectionStatus>& next) {
            if (const auto held = weak.lock()) {
                reportConnection(*held, next);
            }
        },
        Delivery::immediately);
    m_statistics = container.listen(
        statsNotifierProvider,
        [weak](const AsyncValue<ncore::SystemInfo>*, const AsyncValue<ncore::SystemInfo>& next) {
            if (const auto held = weak.lock()) {
                reportTraffic(*held, next);
            }
        },
        Delivery::immediately);
}

// Whatever the test left running ends here: a tunnel still up is stopped through the gateway,
// so the helper removes its interface and session even after a failed assertion.
ControllerRoad::~ControllerRoad() {
    if (m_controller) {
        // An exception leaving a destructor would end the process, so a failed wait or disconnect
        // is swallowed and the releases below still run.
        try {
            waitUntil([this]() { return !m_controller->busy(); });
            runTask(m_controller->gateway()->disconnect());
        } catch (...) {
        }
        m_controller->dispose();
    }
    m_statistics.cancel();
    m_status.cancel();
    // The gateway was built on the road's container, so the controller goes before the road. The
    // road's overrides reach into m_origin, so the origin goes last; default member destruction
    // would drop the origin before the road.
    m_controller.reset();
    m_road.reset();
    m_origin.reset();
    AppLog::resetForTests();
}

void ControllerRoad::waitFor(TunnelState state) {
    // The state can be reached while an operation is still finishing, so both conditions must hold
    // in the same check.
    waitUntil([this, state]() { return m_controller->state() == state && !m_controller->busy(); });
}

std::vector<AppLog::Record> ControllerRoad::events(const std::string& event) const {
    std::vector<AppLog::Record> found;
    for (const auto& record : m_records) {
        if (record["event"] == event) {
            found.push_back(record);
        }
    }
    return found;
}

}  // namespace quil::test
