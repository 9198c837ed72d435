// The road from the service's subscription to a started worker: the fixture's modes, a mode's
// configuration from the stand-in in-process core, the active profile's file written by that core
// through the profile repository, and the core service starting the worker with it. The helper
// channel is faked: its "prepare" brings up a mutual-TLS worker core (TestCoreServer) that trusts
// exactly the app's client certificate.
#include "app/core/app_info/app_info.h"
#include "app/core/app_info/environment.h"
#include "app/core/db/db_provider.h"
#include "app/core/directories/app_directories.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/features/profile/data/profile_repository_provider.h"
#include "app/nimbrelcore/core_interface_mac_os.h"
#include "app/nimbrelcore/core_rpc_factory.h"
#include "app/nimbrelcore/nimbrel_core_loader.h"
#include "app/nimbrelcore/nimbrel_core_service_provider.h"
#include "app/quil/data/subscription_snapshot.h"
#include "tests/support/async_test_util.h"
#include "tests/support/core_interface_link.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/fixtures.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/test_certificate.h"
#include "tests/support/test_core_server.h"
#include "quil_build_paths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quil {
namespace {

using nlohmann::ordered_json;
using test::runTask;

const QString kHelper = QString::fromLatin1(CoreInterfaceMacOS::kHelperChannel);
// The faked helper puts this id into its reply and into the configPath it returns, and the test
// looks for the same path in the worker's start request.
const std::string kSession = "5b7d3c1e-2a4f-4b6c-9d8e-7f6a5b4c3d2e";

class ProfileConnectPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here skips the test body, but TearDown still runs, with m_service not
        // yet set.
        ASSERT_TRUE(m_folder.isValid());
        const auto serverIdentity = test::TestCertificate::server();
        m_native.answer(kHelper, QStringLiteral("register"), {{"approved", true}});
        // The handler runs later, when the service starts the core, so it holds its own copy of
        // the server identity. It records the configuration it was given and creates the worker at
        // that moment; until then m_worker is null. The client certificate comes from the call's
        // arguments, which is how the worker learns whom to trust.
        m_native.respond(kHelper, QStringLiteral("prepare"), [this, serverIdentity](const ordered_json& arguments) {
            m_preparedConfig = arguments.at("config");
            m_worker = test::TestCoreServer::mutualTls(
                {serverIdentity.certificatePem, serverIdentity.keyPem,
                 arguments.at("certificate").get<std::string>()});
            m_worker->endStreams(false);
            m_worker->setStreamItems(0);
            // The reply names the port the new worker listens on and carries the same certificate
            // the worker was created with, so the app has what it needs to recognise the server.
            const ordered_json session = {
                {"port", m_worker->port()},
                {"configPath", "/var/lib/local.tarsen.quilvpn.helper/" + kSession + "/profile.json"},
                {"sessionID", kSession},
                {"certificate", serverIdentity.certificatePem}};
            // The session travels as JSON text packed in a binary value, not as a JSON object.
            const std::string text = session.dump();
            return ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
        });
        m_native.answer(kHelper, QStringLiteral("activateNetwork"), true);
        m_native.answer(kHelper, QStringLiteral("shutdown"), true);

        const QString folder = m_folder.path();
        // Folders, database and preferences are replaced so that the run stays inside the
        // temporary folder and memory. The core link wraps the fixture's own m_core, which ties
        // the service to the faked helper channel.
        m_container = std::make_unique<Container>(ContainerOptions{
            .overrides = {
                appDirectoriesProvider.overrideWithValue(Directories{folder, folder, folder}),
                sharedPreferencesProvider.overrideWithValue(
                    std::make_shared<test::InMemoryKeyValueStore>()),
                appInfoProvider.overrideWithValue(AppInfoEntity{.version = QStringLiteral("1.0")}),
                environmentProvider.overrideWithValue(Environment::prod),
                dbProvider.overrideWithValue(std::make_shared<Db>(
                    Db::Options{m_folder.filePath(QStringLiteral("db")), {}, {}})),
                coreLinkProvider.overrideWithValue(
                    std::make_shared<test::CoreInterfaceLink>(m_core)),
            }});
        // These two providers deliver through futures. They are awaited first so that their values
        // are there when the service is read.
        test::waitReady(m_container->future(appDirectoriesProvider));
        test::waitReady(m_container->future(sharedPreferencesProvider));
        m_service = m_container->read(nimbrelCoreServiceProvider);
        // The service is initialised before the test asks it to parse a configuration or start.
        runTask(m_service->init());
    }
    void TearDown() override {
        // The service is null when SetUp stopped before reading it. Otherwise the core is stopped
        // while the worker and the container still exist.
        if (m_service) {
            (void)runTask(m_service->stop());
        }
    }

    // Members are built in the order they are declared. m_core takes the native host, loader and
    // RPC factory, so it has to come after them, and the container and service, which come last,
    // are destroyed first.
    QTemporaryDir m_folder;
    test::FakeNativeHost m_native{SystemClock::instance()};
    CoreRpcFactory m_rpc;
    NimbrelCoreLoader m_loader{
        []() { return NimbrelCoreNativeLibrary::open(QStringLiteral(NIMBREL_CORE_LIBRARY)); }};
    std::shared_ptr<CoreInterfaceMacOS> m_core = std::make_shared<CoreInterfaceMacOS>(
        m_native, SystemClock::instance(), SystemClock::instance(), m_loader, m_rpc);
    std::unique_ptr<test::TestCoreServer> m_worker;
    ordered_json m_preparedConfig;
    std::unique_ptr<Container> m_container;
    std::shared_ptr<NimbrelCoreService> m_service;
};

TEST_F(ProfileConnectPathTest, ModeOfTheServiceSubscriptionStartsTheWorkerWithTheActiveProfile) {
    const auto snapshot = parseSubscription(
        appApiProfileUrl(), test::fixtureText(QStringLiteral("subscriptions/service_full.txt")));
    // front() on an empty list is undefined, so an empty snapshot has to end the test here.
    ASSERT_FALSE(snapshot.modes.empty());
    const VpnMode& mode = snapshot.modes.front();

    // Stands in for the mode configuration builder: the in-process core's own configuration of
    // the mode's link.
    const QString configuration = runTask(m_service->parseModeConfiguration(mode.uri()));

    auto repository = runTask(prepareProfileRepositoryForConnect(*m_container));
    // The name set here is the one the stored profile is expected to carry, since the
    // configuration text is not relied on for a title.
    const UserOverride modeOverride{.version = 1, .name = mode.name(), .isAutoUpdateDisable = true,
                                    .enableWarp = false, .enableFragment = false};
    const auto added = runTask(repository->addLocal(configuration, modeOverride));
    ASSERT_TRUE(added) << added.error().toString().toStdString();
    const auto active = runTask(repository->watchActiveProfile().first());
    // Two layers are checked: whether the watch delivered a result without an error, and whether
    // that result holds a profile. The double dereference below needs both.
    ASSERT_TRUE(active && active->has_value());
    const ProfileEntity& profile = **active;
    EXPECT_EQ(profile.name(), mode.name());

    const QString profilePath = m_container->read(profilePathResolverProvider).file(profile.id());
    QFile file(profilePath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the core wrote the profile file";
    const QByteArray written = file.readAll();
    file.close();
    // With exceptions turned off, unparsable text yields a discarded value that is not an object,
    // so broken JSON shows up as a failed check instead of a throw.
    EXPECT_TRUE(ordered_json::parse(written.toStdString(), nullptr, false).is_object());
    EXPECT_FALSE(QFile::exists(m_container->read(profilePathResolverProvider).tempFile(profile.id())));

    // The core writes the profile file; an update writes it anew. Both stay the owner's alone.
    const auto modeOf = [](const QString& path) {
        // The structure starts zeroed, so when stat fails the function returns 0 and the caller's
        // comparison fails too. The mask drops the file type and keeps the permission bits: a
        // regular file of 0100600 gives 0600.
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        return st.st_mode & 07777;
    };
    const QString profileFolder = m_container->read(profilePathResolverProvider).directory();
    EXPECT_EQ(modeOf(profilePath), 0600u);
    EXPECT_EQ(modeOf(profileFolder), 0700u);
    // The same configuration is written again, so the permissions have to survive a rewrite while
    // the content stays equal.
    const auto updated = runTask(repository->offlineUpdate(profile, configuration));
    ASSERT_TRUE(updated) << updated.error().toString().toStdString();
    EXPECT_EQ(modeOf(profilePath), 0600u);
    EXPECT_EQ(modeOf(profileFolder), 0700u);
    // Comparing the full listing also shows that neither the add nor the update left a temporary
    // file behind.
    EXPECT_EQ(QDir(profileFolder).entryList(QDir::Files), QStringList{profile.id() + QStringLiteral(".json")});

    const auto started = runTask(m_service->start(profilePath, profile.name(), false));
    ASSERT_TRUE(started) << started.error().toString().toStdString();
    EXPECT_EQ(m_service->status(), CoreStatus::started());
    // The worker exists only if the start reached the helper's "prepare" call.
    ASSERT_TRUE(m_worker);
    // The worker is told the path from the helper's reply, not the app's own profilePath.
    EXPECT_EQ(m_worker->lastStartConfigPath(),
              "/var/lib/local.tarsen.quilvpn.helper/" + kSession + "/profile.json");
    // The configuration may arrive as a binary value or as a string. Reading a binary value as a
    // string would throw, so the two are handled apart.
    const std::string prepared = m_preparedConfig.is_binary()
                                     ? std::string(m_preparedConfig.get_binary().begin(),
                                                   m_preparedConfig.get_binary().end())
                                     : m_preparedConfig.get<std::string>();
    // The bytes in written were read before the update, so equality here also means that the
    // update reproduced the file exactly.
    EXPECT_EQ(prepared, written.toStdString()) << "the helper gets the profile file's bytes";
}

}  // namespace
}  // namespace quil
