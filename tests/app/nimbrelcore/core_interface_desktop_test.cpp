/*
 * Drives the desktop core's setup against a fake library and a fake RPC factory, so no real core
 * or network is needed. A first setup opens the library, starts the core and makes a channel to
 * it; later ones say hello on that channel and replace it if it stays silent. The tests steer the
 * fakes, run setup, then compare the recorded core calls and channels with the foreground and
 * background clients. A setup that succeeds returns an empty QString, and a refused one returns
 * the error text.
 */
#include "app/nimbrelcore/core_interface_desktop.h"

#include "app/core/error/app_error.h"
#include "app/nimbrelcore/nimbrel_core_loader.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_core_library.h"
#include "tests/support/fake_core_rpc_factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quil {
namespace {

using test::FakeCoreLibrary;
using test::FakeCoreRpcFactory;

// The concrete class under test only adds the worker side; the foreground is all here.
class TestCoreInterface final : public CoreInterfaceDesktop {
public:
    using CoreInterfaceDesktop::CoreInterfaceDesktop;
    void pointBackgroundAt(std::shared_ptr<CoreClient> client) { setBgClient(std::move(client)); }
};

class CoreInterfaceDesktopTest : public testing::Test {
protected:
    // The fake library is one instance shared by all tests, so its recorded calls and settings
    // must be cleared. SetUp runs after the members below are built, so m_library already refers
    // to that instance.
    void SetUp() override { FakeCoreLibrary::reset(); }

    QString setup() { return test::runTask(m_core->setup(kDirectories, true)); }

    static inline const Directories kDirectories{QStringLiteral("/base"), QStringLiteral("/tmp/q"),
                                                 QStringLiteral("/work")};
    FakeCoreLibrary& m_library = FakeCoreLibrary::instance();
    NimbrelCoreLoader m_loader{FakeCoreLibrary::opener()};
    FakeCoreRpcFactory m_rpc;
    // Declared last because it is built from m_loader and m_rpc: members are constructed in
    // declaration order and destroyed in reverse.
    std::shared_ptr<TestCoreInterface> m_core = std::make_shared<TestCoreInterface>(m_loader, m_rpc);
};

TEST_F(CoreInterfaceDesktopTest, FirstSetupStartsTheCoreOnAFreeLoopbackPortWithTheSecret) {
    EXPECT_FALSE(m_core->isInitialized());
    ASSERT_EQ(setup(), QString());

    ASSERT_EQ(m_library.calls.size(), 1u);
    const auto& call = m_library.calls[0];
    EXPECT_EQ(call.baseDir, "/base");
    EXPECT_EQ(call.workingDir, "/work");
    EXPECT_EQ(call.tempDir, "/tmp/q");
    EXPECT_EQ(call.mode, 3);
    EXPECT_EQ(call.reserved, 0);
    EXPECT_EQ(call.debug, 0);
    ASSERT_TRUE(call.listenAddress.starts_with("127.0.0.1:"));
    const int port = std::stoi(call.listenAddress.substr(10));
    EXPECT_GT(port, 0);
    EXPECT_LE(port, 65535);
    ASSERT_EQ(call.secret.size(), 100u);
    EXPECT_EQ(call.secret.find_first_not_of(
                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);

    EXPECT_TRUE(m_core->isInitialized());
    EXPECT_TRUE(m_core->isSingleChannel());
    ASSERT_NE(m_core->fgClient(), nullptr);
    ASSERT_EQ(m_rpc.plainTextChannels().size(), 1u);
    // The start made the channel, and the check right after it said hello on that channel.
    EXPECT_EQ(m_rpc.hellos(), std::vector<grpc::Channel*>{m_rpc.plainTextChannels()[0].get()});
}

TEST_F(CoreInterfaceDesktopTest, ConcurrentSetupsShareOneCoreCall) {
    m_library.answer = "port taken";
    // Both tasks are started before either is awaited, so they overlap. The refusal matters: after
    // a success, a second setup would skip the core call anyway, whereas a retry after a finished
    // refusal calls the core again. One recorded call therefore shows that the two shared a single
    // start.
    auto first = test::startTask(m_core->setup(kDirectories, false));
    auto second = test::startTask(m_core->setup(kDirectories, false));
    EXPECT_EQ(test::waitReady(first), QStringLiteral("port taken"));
    EXPECT_EQ(test::waitReady(second), QStringLiteral("port taken"));
    EXPECT_EQ(m_library.calls.size(), 1u);
}

TEST_F(CoreInterfaceDesktopTest, RefusedStartLeavesNoClientAndTheNextSetupCallsTheCoreAgain) {
    m_library.answer = "address in use";
    EXPECT_EQ(setup(), QStringLiteral("address in use"));
    EXPECT_FALSE(m_core->isInitialized());
    EXPECT_EQ(m_core->fgClient(), nullptr);
    EXPECT_TRUE(m_rpc.plainTextChannels().empty());

    m_library.answer = "";
    EXPECT_EQ(setup(), QString());
    ASSERT_EQ(m_library.calls.size(), 2u);
    EXPECT_TRUE(m_core->isInitialized());
    // One secret per process: the retry hands the core the same text.
    EXPECT_EQ(m_library.calls[0].secret, m_library.calls[1].secret);
}

TEST_F(CoreInterfaceDesktopTest, UnopenableLibraryThrowsAndIsOpenedAgainNextTime) {
    m_library.openFails = true;
    EXPECT_THROW(setup(), UnsupportedError);
    m_library.openFails = false;
    EXPECT_EQ(setup(), QString());
    // The failed attempt counts as an open too, which makes two. The third setup leaves the number
    // alone because the opened library is kept.
    EXPECT_EQ(m_library.opens, 2);
    EXPECT_EQ(setup(), QString());
    EXPECT_EQ(m_library.opens, 2);
}

TEST_F(CoreInterfaceDesktopTest, LiveCoreIsOnlyVerifiedByLaterSetups) {
    ASSERT_EQ(setup(), QString());
    const auto client = m_core->fgClient();
    ASSERT_EQ(setup(), QString());
    EXPECT_EQ(m_library.calls.size(), 1u);
    EXPECT_EQ(m_core->fgClient(), client);
    EXPECT_EQ(m_core->bgClient(), client);
    EXPECT_EQ(m_rpc.plainTextChannels().size(), 1u);
}

TEST_F(CoreInterfaceDesktopTest, SilentChannelIsReplacedAndASharedBackgroundClientFollows) {
    ASSERT_EQ(setup(), QString());
    // Holding this pointer keeps the old client alive, so the new one can't reuse its address and
    // the inequality below is meaningful.
    const auto oldClient = m_core->fgClient();
    m_rpc.silence(m_rpc.plainTextChannels()[0]);

    ASSERT_EQ(setup(), QString());
    ASSERT_EQ(m_rpc.plainTextChannels().size(), 2u);
    // Both channels authorise their calls with the secret the core was set up with.
    ASSERT_EQ(m_library.calls.size(), 1u);
    const std::string secret = m_library.calls[0].secret;
    EXPECT_EQ(m_rpc.plainTextSecrets(), (std::vector<std::string>{secret, secret}));
    EXPECT_NE(m_core->fgClient(), oldClient);
    EXPECT_EQ(m_core->fgClient(), m_rpc.clientOn(m_rpc.plainTextChannels()[1]));
    EXPECT_EQ(m_core->bgClient(), m_core->fgClient());
    EXPECT_EQ(m_library.calls.size(), 1u);
}

TEST_F(CoreInterfaceDesktopTest, SilentChannelReplacementLeavesAWorkerClientAlone) {
    ASSERT_EQ(setup(), QString());
    auto worker = std::make_shared<test::FakeCoreClient>();
    // Setup leaves both roles on one client, so the separate one is installed afterwards. A
    // replacement moves the background client just when it was the foreground one.
    m_core->pointBackgroundAt(worker);
    m_rpc.silence(m_rpc.plainTextChannels()[0]);

    ASSERT_EQ(setup(), QString());
    EXPECT_EQ(m_core->bgClient(), worker);
    EXPECT_EQ(m_core->fgClient(), m_rpc.clientOn(m_rpc.plainTextChannels()[1]));
}

TEST_F(CoreInterfaceDesktopTest, CoreThatAnswersOnNoChannelIsUnavailableAndClientsStay) {
    ASSERT_EQ(setup(), QString());
    const auto client = m_core->fgClient();
    m_rpc.silence(m_rpc.plainTextChannels()[0]);
    m_rpc.silenceNewChannels(true);

    EXPECT_EQ(setup(), QStringLiteral("VPN configuration service is unavailable"));
    // The old client stays in place because a new one takes over only after its channel has
    // answered.
    EXPECT_EQ(m_core->fgClient(), client);
    EXPECT_EQ(m_core->bgClient(), client);

    // A later setup tries again and takes over a fresh connection once the core answers.
    m_rpc.silenceNewChannels(false);
    EXPECT_EQ(setup(), QString());
    EXPECT_NE(m_core->fgClient(), client);
    // Recovery reconnects to the core that is already running; it isn't started a second time.
    EXPECT_EQ(m_library.calls.size(), 1u);
}

}  // namespace
}  // namespace quil
