// The core service end to end against the stand-in core library: the in-process core in plain
// text, and a worker core (a second copy of the library) over mutual TLS, with FakeNativeHost
// playing the helper channel.
#include "app/nimbrelcore/nimbrel_core_service.h"

#include "app/core/app_info/environment.h"
#include "app/core/directories/app_directories.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/features/config_option/data/config_options.h"
#include "app/nimbrelcore/core_interface_mac_os.h"
#include "app/nimbrelcore/core_rpc_factory.h"
#include "app/nimbrelcore/mac_core_link.h"
#include "app/nimbrelcore/nimbrel_core_loader.h"
#include "app/nimbrelcore/nimbrel_core_service_provider.h"
#include "nimbrel-core/nimbrel_core.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/loopback_socket.h"
#include "quil_build_paths.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <filesystem>

namespace quil {
namespace {

using nlohmann::ordered_json;

const QString kHelper = QString::fromLatin1(CoreInterfaceMacOS::kHelperChannel);
const std::string kSession = "4f1e2d3c-5b6a-4978-8a9b-0c1d2e3f4a5b";

// The worker's copy of the core library, under its own file name so the loader keeps it apart
// from the app's in-process core. Kept loaded for the run: its gRPC threads must not lose their
// code.
struct WorkerCore {
    WorkerCore() {
        // The copy goes with its folder once loaded: the mapping outlives the file's name, and a
        // copy left behind by every run would fill the temporary folder.
        QTemporaryDir folder;
        const auto copy = std::filesystem::path(folder.path().toStdString()) / "service-worker-core.so";
        std::filesystem::copy_file(NIMBREL_CORE_LIBRARY, copy);
        if (void* handle = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            setup = reinterpret_cast<decltype(setup)>(::dlsym(handle, "setup"));
            addClient = reinterpret_cast<decltype(addClient)>(::dlsym(handle, "AddGrpcClientPublicKey"));
            certificate = reinterpret_cast<decltype(certificate)>(::dlsym(handle, "GetServerPublicKey"));
            close = reinterpret_cast<decltype(close)>(::dlsym(handle, "closeGrpc"));
        }
    }
    decltype(&::setup) setup = nullptr;
    decltype(&::AddGrpcClientPublicKey) addClient = nullptr;
    decltype(&::GetServerPublicKey) certificate = nullptr;
    decltype(&::closeGrpc) close = nullptr;
};

WorkerCore& workerCore() {
    static auto* core = new WorkerCore();
    return *core;
}

QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(NimbrelCoreServiceIntegrationTest, OptionsSetBeforeTheWorkerExistsReachItBeforeStart) {
    auto& worker = workerCore();
    ASSERT_TRUE(worker.setup && worker.addClient && worker.certificate && worker.close);
    QTemporaryDir appFolder;
    QTemporaryDir workerFolder;
    const std::string workerPath = workerFolder.path().toStdString();
    const int workerPort = test::closedLoopbackPort();
    const std::string address = "127.0.0.1:" + std::to_string(workerPort);
    ASSERT_STREQ(worker.setup(workerPath.c_str(), workerPath.c_str(), workerPath.c_str(), 1, address.c_str(), "", 0, 0),
                 "");
    const std::string pinned = worker.certificate();

    test::FakeNativeHost native{SystemClock::instance()};
    native.answer(kHelper, QStringLiteral("register"), {{"approved", true}});
    native.respond(kHelper, QStringLiteral("prepare"), [&](const ordered_json& arguments) {
        const auto certificate = arguments.at("certificate").get<std::string>();
        if (std::string(worker.addClient(certificate.c_str())) != "") {
            throw PlatformException(QStringLiteral("PREPARE"));
        }
        const std::string text = ordered_json{{"port", workerPort},
                                              {"configPath", "/var/lib/local.tarsen.quilvpn.helper/" + kSession +
                                                                 "/profile.json"},
                                              {"sessionID", kSession},
                                              {"certificate", pinned}}
                                     .dump();
        return ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
    });
    native.answer(kHelper, QStringLiteral("activateNetwork"), true);
    native.respond(kHelper, QStringLiteral("shutdown"), [&](const ordered_json&) {
        worker.close(1);
        return true;
    });

    CoreRpcFactory rpc;
    NimbrelCoreLoader loader{[]() { return NimbrelCoreNativeLibrary::open(QStringLiteral(NIMBREL_CORE_LIBRARY)); }};
    auto link = std::make_shared<MacCoreLink>(std::make_shared<CoreInterfaceMacOS>(
        native, SystemClock::instance(), SystemClock::instance(), loader, rpc));
    const QString app = appFolder.path();
    Container container({.overrides = {appDirectoriesProvider.overrideWithValue(Directories{app, app, app}),
                                       sharedPreferencesProvider.overrideWithValue(
                                           std::make_shared<test::InMemoryKeyValueStore>()),
                                       environmentProvider.overrideWithValue(Environment::prod),
                          coreLinkProvider.overrideWithValue(link)}});
    test::waitReady(container.future(appDirectoriesProvider));
    test::waitReady(container.future(sharedPreferencesProvider));
    auto service = container.read(nimbrelCoreServiceProvider);
    test::runTask(service->init());
    ASSERT_TRUE(link->isInitialized());

    // The worker's own log shows its option changes only at debug level; the options turn it on.
    SingboxConfigOption options = container.read(ConfigOptions::singboxConfigOptions);
    options.logLevel = CoreLogLevel::debug;
    const auto changed = test::runTask(service->changeOptions(options));
    ASSERT_TRUE(changed.has_value()) << qPrintable(changed.error());

    const QString profile = appFolder.filePath(QStringLiteral("profile.json"));
    QFile file(profile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"outbounds": []})");
    file.close();

    // The helper's session copy is not the worker's profile here, so the worker refuses the
    // Start; what matters is what reached it before.
    const auto started = test::runTask(service->start(profile, QStringLiteral("one"), false));
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().toString().contains(QStringLiteral("PERMISSION_DENIED")))
        << qPrintable(started.error().toString());
    EXPECT_EQ(service->status(), CoreStatus::stopped());
    EXPECT_FALSE(link->hasWorkerChannel());

    const QString workerLog = readAll(workerFolder.filePath(QStringLiteral("box.log")));
    const auto applied = workerLog.indexOf(QStringLiteral("options applied"));
    const auto startFailed = workerLog.indexOf(QStringLiteral("Start refused"));
    ASSERT_GE(applied, 0) << qPrintable(workerLog);
    ASSERT_GE(startFailed, 0) << qPrintable(workerLog);
    EXPECT_LT(applied, startFailed);
}

}  // namespace
}  // namespace quil
