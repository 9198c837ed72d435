// The core interface against the stand-in core library, loaded with dlopen as the app loads it:
// the in-process core in plain text and, from a second copy of the library, a worker core in
// mutual TLS. FakeNativeHost plays the helper: its "prepare" registers the app's client
// certificate with the worker core and answers the worker's port and certificate.
#include "app/nimbrelcore/core_interface_mac_os.h"

#include "app/core/error/app_error.h"
#include "app/nimbrelcore/core_rpc_factory.h"
#include "app/nimbrelcore/grpc/core_channel_factory.h"
#include "app/nimbrelcore/grpc/grpc_core_client.h"
#include "app/nimbrelcore/grpc/grpc_error.h"
#include "app/nimbrelcore/grpc/grpc_hello_client.h"
#include "app/nimbrelcore/nimbrel_core_loader.h"
#include "nimbrel-core/nimbrel_core.h"
#include "quil_build_paths.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/test_certificate.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace quil {
namespace {

using nlohmann::ordered_json;

const QString kHelper = QString::fromLatin1(CoreInterfaceMacOS::kHelperChannel);
const std::string kSession = "9d2c4b6a-1e3f-4a5b-8c7d-6e5f4a3b2c1d";
// The number of gRPC's UNAUTHENTICATED status, the code GrpcError must carry when a caller does
// not present the right secret.
constexpr int kUnauthenticated = 16;

// A copy of the core library under another file name: the loader keeps one instance per file,
// and the copy holds the worker's core beside the app's own.
struct WorkerCoreLibrary {
    WorkerCoreLibrary() {
        // The copy goes with its folder once loaded: the mapping outlives the file's name, and a
        // copy left behind by every run would fill the temporary folder.
        QTemporaryDir folder;
        const auto copy = std::filesystem::path(folder.path().toStdString()) / "worker-core.so";
        std::filesystem::copy_file(NIMBREL_CORE_LIBRARY, copy);
        // Kept loaded for the whole run: unloading a library that started gRPC threads is unsafe.
        void* handle = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        // After a failed load the pointers below keep their null initial values, and loaded()
        // reports it to the fixture.
        if (handle == nullptr) {
            return;
        }
        // Each cast takes its type from the member it fills, and the member takes it from the
        // core's header, so a changed signature there reaches these calls at compile time. A
        // symbol that dlsym does not find leaves null.
        setup = reinterpret_cast<decltype(setup)>(::dlsym(handle, "setup"));
        addClient =
            reinterpret_cast<decltype(addClient)>(::dlsym(handle, "AddGrpcClientPublicKey"));
        serverCertificate =
            reinterpret_cast<decltype(serverCertificate)>(::dlsym(handle, "GetServerPublicKey"));
        close = reinterpret_cast<decltype(close)>(::dlsym(handle, "closeGrpc"));
    }
    // One missing function is enough for false.
    bool loaded() const { return setup && addClient && serverCertificate && close; }

    // The leading :: is needed here and below: inside the struct the plain name means the member,
    // which hides the library's function.
    decltype(&::setup) setup = nullptr;
    decltype(&::AddGrpcClientPublicKey) addClient = nullptr;
    decltype(&::GetServerPublicKey) serverCertificate = nullptr;
    decltype(&::closeGrpc) close = nullptr;
};

// Loaded on the first call and then shared by the tests of this process, so a core left open by
// one test would still be open in the next. The object is never deleted, so nothing is torn down
// at exit under the library's threads.
WorkerCoreLibrary& workerCore() {
    static auto* library = new WorkerCoreLibrary();
    return *library;
}

// The real factory, noting the port of each plain-text channel the app opens.
class PortNotingRpcFactory final : public CoreRpcFactory {
public:
    // Only the plain-text channel is overridden, so the list holds ports of the app's own core and
    // not those of the worker. The channel itself is the real one, secret included.
    std::shared_ptr<grpc::Channel> plainTextChannel(int port, const std::string& secret) override {
        ports.push_back(port);
        return CoreRpcFactory::plainTextChannel(port, secret);
    }
    std::vector<int> ports;
};

// Runs both ends for each test: the worker core is started directly on a loopback port, and the
// app's core interface learns of it only through the scripted helper answers. Tests change
// m_pinned or m_override after SetUp to make the helper answer something wrong.
class CoreInterfaceIntegrationTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        ASSERT_TRUE(workerCore().loaded());
        const std::string folder = m_folder.path().toStdString();
        // Chosen before the worker starts because the same number goes into two places: the
        // address the worker listens on and the port in the helper's "prepare" answer.
        m_workerPort = test::closedLoopbackPort();
        const std::string address = "127.0.0.1:" + std::to_string(m_workerPort);
        // An empty text is setup's success; with any other the assertion prints what the core
        // answered and ends the test's setup.
        ASSERT_STREQ(workerCore().setup(folder.c_str(), folder.c_str(), folder.c_str(), 1,
                                        address.c_str(), "", 0, 0),
                     "");
        m_pinned = workerCore().serverCertificate();

        m_native.answer(kHelper, QStringLiteral("register"), {{"approved", true}});
        // The handler captures the fixture and not copies, so the certificate and the overrides
        // are read when the app asks. A test can therefore change them after SetUp and before its
        // own prepare.
        m_native.respond(kHelper, QStringLiteral("prepare"), [this](const ordered_json& arguments) {
            const auto certificate = arguments.at("certificate").get<std::string>();
            // The client certificate has to be registered before the answer goes out: the app
            // connects as soon as it has the port, and the worker must know the certificate by
            // then. An empty text means it was accepted.
            if (std::string(workerCore().addClient(certificate.c_str())) != "") {
                throw PlatformException(QStringLiteral("PREPARE"));
            }
            // The folder in configPath and the sessionID are the same value, as the app's endpoint
            // check demands.
            ordered_json session = {{"port", m_workerPort},
                                    {"configPath", "/var/lib/local.tarsen.quilvpn.helper/" +
                                                       kSession + "/profile.json"},
                                    {"sessionID", kSession},
                                    {"certificate", m_pinned}};
            // An override replaces only the keys it names. With {"port", 1023} the path, session
            // id and certificate stay valid, so a refusal can come only from the port.
            for (const auto& [key, value] : m_override.items()) {
                session[key] = value;
            }
            // The app expects the document as JSON text in bytes, not as a nested JSON value, so
            // it is dumped and wrapped as binary.
            const std::string text = session.dump();
            return ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
        });
        // Stands for a helper that ends its worker and confirms it: the worker core is really
        // closed, and true tells the app that its worker fields may be cleared.
        m_native.respond(kHelper, QStringLiteral("shutdown"), [](const ordered_json&) {
            workerCore().close(1);
            return true;
        });

        QFile profile(profilePath());
        ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
        profile.write(R"({"outbounds": []})");
        profile.close();

        // Starts the app's own core as well, so that each test begins with a foreground client. An
        // empty text is again the success.
        const QString folderPath = m_folder.path();
        ASSERT_EQ(test::runTask(m_core->setup({folderPath, folderPath, folderPath}, false)),
                  QString());
    }
    // Runs also after a test whose shutdown already closed the worker. The library stays loaded
    // between tests, so the next SetUp needs its core closed before it starts one on a new port.
    void TearDown() override { workerCore().close(1); }

    QString profilePath() const { return m_folder.filePath(QStringLiteral("profile.json")); }
    CoreStatus setupBackground() { return test::runTask(m_core->setupBackground(profilePath())); }
    std::size_t helperCalls(const char* method) const {
        return m_native.calls(kHelper, QString::fromLatin1(method)).size();
    }
    // Expects the background setup to be refused with this text and to leave no trace of a worker.
    // ADD_FAILURE does not return, so the two state checks run even when the setup wrongly
    // succeeded; an exception of another type escapes and fails the test.
    void expectFormatError(const char* message) {
        try {
            setupBackground();
            ADD_FAILURE() << "prepared";
        } catch (const FormatException& error) {
            EXPECT_EQ(error.message(), QString::fromLatin1(message));
        }
        EXPECT_FALSE(m_core->hasWorkerChannel());
        EXPECT_TRUE(m_core->isSingleChannel());
    }

    QTemporaryDir m_folder;
    int m_workerPort = 0;
    std::string m_pinned;
    ordered_json m_override = ordered_json::object();
    test::FakeNativeHost m_native{SystemClock::instance()};
    PortNotingRpcFactory m_rpc;
    // Opens the library under its own file name, while the worker runs in the copy, so the two
    // cores share no globals.
    NimbrelCoreLoader m_loader{
        []() { return NimbrelCoreNativeLibrary::open(QStringLiteral(NIMBREL_CORE_LIBRARY)); }};
    // Declared last because it is built from the members above; members are destroyed in reverse
    // order, so it also goes before them.
    std::shared_ptr<CoreInterfaceMacOS> m_core = std::make_shared<CoreInterfaceMacOS>(
        m_native, SystemClock::instance(), SystemClock::instance(), m_loader, m_rpc);
};

TEST_F(CoreInterfaceIntegrationTest, ForegroundCoreAnswersAndIsOnlyVerifiedAgain) {
    ASSERT_TRUE(m_core->isInitialized());
    const auto client = m_core->fgClient();
    const auto stopped = test::runTask(client->stop({}, CallOptions::withDeadline(std::chrono::seconds(5))));
    EXPECT_EQ(stopped.corestate(), ncore::STOPPED);

    // A second setup must find the running core and keep it. Comparing the client pointers shows
    // that no new client took the old one's place.
    const QString folder = m_folder.path();
    EXPECT_EQ(test::runTask(m_core->setup({folder, folder, folder}, false)), QString());
    EXPECT_EQ(m_core->fgClient(), client);
}

// The names of this process's threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    // On Linux each entry here is one thread, and its comm file holds the name, cut by the kernel
    // to 15 characters. "nexting_thread" has 14, so it can be compared whole. A thread that ends
    // in between gives an empty name.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// Calls and open streams between the app and its core run on completion queues whose threads
// sleep until something happens. gRPC's callback API would start its shared queue, whose
// "nexting_thread"s wake several times a second for as long as the process runs.
TEST_F(CoreInterfaceIntegrationTest, CallsAndOpenStreamsStartNoPollingThreads) {
    const auto client = m_core->fgClient();
    test::runTask(client->stop({}, CallOptions::withDeadline(std::chrono::seconds(5))));
    int statuses = 0;
    auto subscription = client->coreInfoListener({}).listen(
        StreamListener<ncore::CoreInfoResponse>{[&](const ncore::CoreInfoResponse&) { ++statuses; }});
    // The first status proves that the stream is open; thread names read earlier could miss a
    // thread that the stream starts.
    test::waitUntil([&] { return statuses > 0; });

    const auto names = threadNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "nexting_thread"), 0);
    // One thread must serve both the finished call and the open stream.
    EXPECT_EQ(std::count(names.begin(), names.end(), "core-rpc"), 1);
    // The listener writes to a local counter by reference, so the stream is cancelled while the
    // counter still exists.
    subscription.cancel();
}

TEST_F(CoreInterfaceIntegrationTest, ForegroundCoreRefusesCallersWithoutTheAppsSecret) {
    // SetUp opened exactly one plain-text channel, so its port is the one on which the app's core
    // listens.
    ASSERT_EQ(m_rpc.ports.size(), 1u);
    const int port = m_rpc.ports[0];
    // An empty secret and a wrong one of 100 characters must fail alike. The channels come
    // straight from the channel factory, so the app's real secret is never attached to them.
    for (const std::string& secret : {std::string(), std::string(100, 'a')}) {
        const auto channel = CoreChannelFactory::plainText(port, secret);
        try {
            test::runTask(GrpcHelloClient(channel).hello(std::chrono::seconds(5)));
            ADD_FAILURE() << "hello answered a stranger";
        } catch (const GrpcError& error) {
            EXPECT_EQ(error.code(), kUnauthenticated);
        }
        try {
            test::runTask(GrpcCoreClient(channel).stop(
                {}, CallOptions::withDeadline(std::chrono::seconds(5))));
            ADD_FAILURE() << "the core obeyed a stranger";
        } catch (const GrpcError& error) {
            EXPECT_EQ(error.code(), kUnauthenticated);
        }
    }
}

TEST_F(CoreInterfaceIntegrationTest, WorkerIsReachedOverPinnedMutualTlsAndStopped) {
    ASSERT_EQ(setupBackground(), CoreStatus::started());
    EXPECT_FALSE(m_core->isSingleChannel());
    const auto reply = test::runTask(
        m_core->bgClient()->stop({}, CallOptions::withDeadline(std::chrono::seconds(5))));
    EXPECT_EQ(reply.corestate(), ncore::STOPPED);

    // This stop goes through the helper's "shutdown", unlike the RPC above, which only stops the
    // service inside the worker. Its confirmation is what drops the worker channel.
    EXPECT_TRUE(test::runTask(m_core->stop()));
    EXPECT_TRUE(m_core->isSingleChannel());
    EXPECT_FALSE(m_core->hasWorkerChannel());
}

TEST_F(CoreInterfaceIntegrationTest, WorkerWithAnotherCertificateThanThePinnedOneIsRefused) {
    // The worker keeps its own certificate while the helper now names another, so the connection
    // cannot pass the pinning and the setup ends in a GrpcError.
    m_pinned = test::TestCertificate::server().certificatePem;
    EXPECT_THROW(setupBackground(), GrpcError);
    // Nothing was said to that worker; the worker fields wait for the stop that cleans up.
    EXPECT_TRUE(m_core->isSingleChannel());
    EXPECT_TRUE(m_core->hasWorkerChannel());
    EXPECT_TRUE(test::runTask(m_core->stop()));
}

TEST_F(CoreInterfaceIntegrationTest, EndpointOutsideTheHelpersFolderOrOnAPrivilegedPortIsRefused) {
    // The session id in the path is still right; only the folder before it is wrong.
    m_override = {{"configPath", "/tmp/" + kSession + "/profile.json"}};
    expectFormatError("Invalid helper endpoint");
    // One below 1024, the lowest port accepted. The assignment replaces the whole override, so the
    // path is valid again here.
    m_override = {{"port", 1023}};
    expectFormatError("Invalid helper endpoint");
}

TEST_F(CoreInterfaceIntegrationTest, ProfileOverTwoMebibytesIsRefusedBeforePrepare) {
    QFile profile(profilePath());
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The limit is 2 × 1024 × 1024 = 2,097,152 bytes, and this is one more.
    profile.write(QByteArray(2'097'153, ' '));
    profile.close();
    expectFormatError("Profile too large");
    EXPECT_EQ(helperCalls("prepare"), 0u);
}

TEST_F(CoreInterfaceIntegrationTest, ExitedWorkerIsShutDownAndReportedStopped) {
    std::vector<CoreStatus> statuses;
    auto subscription = m_core->nativeStatus().listen(
        [&statuses](const CoreStatus& status) { statuses.push_back(status); });
    ASSERT_EQ(setupBackground(), CoreStatus::started());

    // The core goes first and the notice follows, as when a worker dies by itself. The notice must
    // carry the current session's id to be acted on.
    workerCore().close(1);
    test::runTask(m_native.callApp(kHelper, QStringLiteral("workerExited"),
                                   ordered_json(kSession)));
    test::waitUntil([&statuses]() { return statuses.size() == 2; });

    EXPECT_EQ(statuses[0], CoreStatus::stopping());
    EXPECT_EQ(statuses[1], CoreStatus::stopped(CoreAlert::startService,
                                               QString::fromUtf8("VPN-служба завершилась. "
                                                                 "Подключитесь повторно.")));
    // The helper is asked even though the worker has already gone: the app relies on a confirmed
    // shutdown and not on the notice before it reports the stop.
    EXPECT_EQ(helperCalls("shutdown"), 1u);
    EXPECT_TRUE(m_core->isSingleChannel());
    EXPECT_FALSE(m_core->hasWorkerChannel());
}

}  // namespace
}  // namespace quil
