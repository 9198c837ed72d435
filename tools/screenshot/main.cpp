// quil-screenshot: starts the app the way quilvpn does (the start-up steps, then the root view)
// in a fixed demo state handed in through the container's overrides, offscreen, and writes the
// main window at 1060 × 760 to the PNG named on its command line, with the home itself or a page
// its controls open ("settings", "guide", "speed", "report") on top. The demo: access usable (a
// ready session over a loopback access API), the helper permission enabled, the service's
// subscription fixture, connected in Smart twelve minutes ago, and a clock that moves only as this
// program moves it, so the picture is the same at every run.
#include "app/core/app_info/app_info.h"
#include "app/core/directories/app_directories.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/core/time/clock_provider.h"
#include "app/features/bootstrap/bootstrap.h"
#include "app/features/bootstrap/quil_application.h"
#include "app/features/root/app.h"
#include "app/features/root/quil_home.h"
#include "app/features/root/root_navigator.h"
#include "app/features/tray/system_tray_notifier.h"
#include "app/features/window/window_notifier.h"
#include "app/nimbrelcore/nimbrel_core_service_provider.h"
#include "app/quil/data/native_mac_vpn_permission.h"
#include "app/quil/domain/mac_vpn_permission_controller.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/domain/transport_quality_controller.h"
#include "app/quil/quil_providers.h"
#include "tests/support/access_api_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_core_link.h"
#include "tests/support/fake_desktop_app_updates.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/fake_transport_quality_source.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/quil_controller_harness.h"
#include "tests/support/scripted_subscription_source.h"

#include <nlohmann/json.hpp>

#include <QImage>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr QSize kWindowSize(1060, 760);
// How long the session has run when the picture is taken.
constexpr auto kSessionAge = 12min + 34s;

// Everything the demo state is made of, and the overrides that hand it to the app's container.
class DemoState {
public:
    DemoState() {
        // The service serves the fixture's subscription whenever it is asked again.
        source->snapshot = harness.snapshot;
        source->clock = &harness.clock;
        // A ready session is stored, and the service confirms it.
        const Json session{{"user_id", test::kAccessUser},
                           {"grant", test::accessGrantOf(test::kAccessUser)},
                           {"ready", true},
                           {"merid", false}};
        api.storeRecordText(Json{{"schema", 1},
                                 {"session", session},
                                 {"revoked", false},
                                 {"pending_claim", nullptr},
                                 {"pending_replace", nullptr}}
                                .dump());
        api.origin.script(test::AccessApiFixture::path("seen"), test::statusReply(test::kAccessUser, true));
        access = api.makeAccess();
        // The helper is registered and approved.
        helper.answer(QString::fromLatin1(NativeMacVpnPermission::kChannel), QStringLiteral("status"),
                      Json{{"installed", true}, {"approved", true}, {"status", 1}});
        // Connected in Smart over the fixture's modes.
        harness.seed(QuilLogicalModes::smartId);
        harness.connect();
        clock.setWallTime(harness.clock.now() + kSessionAge);
    }

    std::vector<Override> overrides() {
        const QString base = folder.path();
        AppInfoEntity info;
        info.name = QStringLiteral("Quil VPN");
        info.version = QStringLiteral("1.4.2");
        info.buildNumber = QStringLiteral("57");
        return {
            appDirectoriesProvider.overrideWithValue(AppDirectories::buildIn(base, base)),
            sharedPreferencesProvider.overrideWithValue(preferences),
            appInfoProvider.overrideWithValue(info),
            clockProvider.overrideWithValue(&clock),
            appLifecycleProvider.overrideWithValue(lifecycle),
            coreLinkProvider.overrideWithValue(core),
            systemTrayNotifierProvider.overrideWithValue(nullptr),
            quilAccessBackendProvider.overrideWithValue(api.backend),
            quilPersonalAccessProvider.overrideWith([this](CellRef) { return access; }),
            quilControllerProvider.overrideWith([this](CellRef) { return harness.controller; }),
            quilTransportQualityProvider.overrideWith([this](CellRef) {
                return std::make_shared<TransportQualityController>(measurements, harness.clock, harness.clock);
            }),
            quilDesktopUpdatesProvider.overrideWithValue(updates),
            quilMacPermissionProvider.overrideWith([this](CellRef) {
                return std::make_shared<MacVpnPermissionController>(NativeMacVpnPermission(
                    MethodChannel(QString::fromLatin1(NativeMacVpnPermission::kChannel), helper, clock)));
            }),
        };
    }

    bool usable() const { return access->usable() && !access->busy(); }

    // The controller's clock is separate, so the session's start stays put while the app's
    // clock shows it twelve minutes later.
    std::shared_ptr<test::ScriptedSubscriptionSource> source = std::make_shared<test::ScriptedSubscriptionSource>();
    test::QuilControllerHarness harness{{.subscriptionSource = source}};
    test::AccessApiFixture api;
    test::FakeClock clock;
    test::FakeNativeHost helper{clock};
    QTemporaryDir folder;
    std::shared_ptr<PersonalAccess> access;
    std::shared_ptr<test::FakeTransportQualitySource> measurements = std::make_shared<test::FakeTransportQualitySource>();
    std::shared_ptr<test::InMemoryKeyValueStore> preferences = std::make_shared<test::InMemoryKeyValueStore>();
    std::shared_ptr<test::FakeAppLifecycle> lifecycle = std::make_shared<test::FakeAppLifecycle>();
    std::shared_ptr<test::FakeCoreLink> core = std::make_shared<test::FakeCoreLink>(&clock);
    std::shared_ptr<test::FakeDesktopAppUpdates> updates = std::make_shared<test::FakeDesktopAppUpdates>();
};

// The home's control that opens `page`, none for an unknown name.
std::function<void()> openerOf(const HomeOpeners& openers, const QString& page) {
    const std::pair<const char*, std::function<void()>> named[] = {
        {"settings", openers.settings},
        {"guide", openers.guide},
        {"speed", openers.connectionCheck},
        {"report", openers.problemReport},
    };
    for (const auto& [name, open] : named) {
        if (page == QLatin1String(name)) {
            return open;
        }
    }
    return {};
}

int run(const QString& output, const QString& page) {
    DemoState demo;
    auto bootstrap = std::make_unique<Bootstrap>(Bootstrap::Options{.testOverrides = demo.overrides()});
    test::runTask(bootstrap->run());
    QWidget* window = bootstrap->container()->read(windowNotifierProvider).requireValue()->window();
    // The root view shows the home once the stored access has been confirmed.
    test::waitUntil([&] {
        App* root = bootstrap->root();
        return root != nullptr && demo.usable() && root->home()->state() != nullptr && root->home()->isVisible();
    });
    window->resize(kWindowSize);
    window->show();
    QImage image(kWindowSize, QImage::Format_ARGB32_Premultiplied);
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::processEvents();
    }
    // The power button takes the connected colours over a short motion on the app's clock, which
    // otherwise stands still: move it on a second, frame by frame, so the picture shows them.
    for (int frame = 0; frame < 60; ++frame) {
        demo.clock.advance(std::chrono::milliseconds(16));
        QCoreApplication::processEvents();
    }
    RootNavigator* navigator = bootstrap->root()->navigator();
    if (!page.isEmpty()) {
        const auto open = openerOf(bootstrap->root()->home()->openers(), page);
        if (!open) {
            std::fprintf(stderr, "quil-screenshot: no page %s\n", qPrintable(page));
            return 64;
        }
        open();
        for (int frame = 0; frame < 30; ++frame) {
            demo.clock.advance(std::chrono::milliseconds(16));
            QCoreApplication::processEvents();
        }
    }
    image.fill(Qt::black);
    window->render(&image);
    // The page's opener ends before the home goes.
    while (navigator->routeNames().size() > 1) {
        navigator->pop();
        QCoreApplication::processEvents();
    }
    const bool saved = image.save(output, "PNG");
    // Nothing of the access model may still talk to its origin when the demo goes.
    test::waitUntil([&] { return !demo.access->busy() && !demo.harness.controller->busy(); });
    bootstrap.reset();
    for (int round = 0; round < 8; ++round) {
        QCoreApplication::sendPostedEvents();
    }
    if (!saved) {
        std::fprintf(stderr, "quil-screenshot: could not write %s\n", qPrintable(output));
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace quil

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fputs("usage: quil-screenshot OUTPUT.png [settings|guide|speed|report]\n", stderr);
        return 64;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    quil::QuilApplication app(argc, argv);
    quil::QuilApplication::setApplicationName(QStringLiteral("Quil VPN"));
    quil::QuilApplication::setApplicationDisplayName(QStringLiteral("Quilmar"));
    quil::QuilApplication::setQuitOnLastWindowClosed(false);
    return quil::run(QString::fromLocal8Bit(argv[1]), argc == 3 ? QString::fromLocal8Bit(argv[2]) : QString());
}
