// The release policy as the stand-in service publishes it, read by the app's own checker over
// the host's real store, with the clients start-up makes from QUIL_SERVICE_ORIGIN and
// QUIL_SERVICE_CA.
#include "app/core/app_info/app_info.h"
#include "app/quil/data/release_policy_loader.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/data/service_settings.h"
#include "app/quil/domain/display_app_version.h"
#include "app/quil/domain/ios_update_controller.h"
#include "host/access_store_handler.h"
#include "host/native_host.h"
#include "service/release_policy.h"
#include "service/service_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <sstream>

namespace quil {
namespace {

// The host with its store folder belongs to the fixture, not to a checker, so what one checker
// stores is there for the next one in the same test.
class ServiceReleasePolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceOrigin::setCurrent({QString::fromStdString(service.host()), service.port()});
        // The handler works in a folder under the temporary directory, the same one stored()
        // reads.
        nativeHost.addHandler(std::make_unique<host::AccessStoreHandler>(storeFolder()));
    }
    void TearDown() override { ServiceOrigin::setCurrent({}); }

    std::filesystem::path storeFolder() const { return std::filesystem::path(dir.path().toStdString()) / "native"; }
    // Reads the policy file straight from disk, past the app's own code. If the file cannot be
    // opened, the result is an empty string.
    std::string stored() const {
        std::ifstream file(storeFolder() / host::AccessStoreHandler::kUpdatePolicyFile);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // The checker as the app makes it, reading the installed app as the app does.
    std::unique_ptr<IosUpdateController> checker() {
        // SetUp sets only the origin, so the authority is added here; the clients need it to
        // accept the fixture's certificate.
        const ServiceSettings settings{.origin = ServiceOrigin::current(),
                                       .caPem = QByteArray::fromStdString(service.caPem())};
        auto policy = std::make_shared<AppleReleasePolicy>(
            MethodChannel(QString::fromLatin1(host::AccessStoreHandler::kChannel), nativeHost, clock),
            ReleasePolicyLoader(settings.clients(), clock));
        auto backend = std::make_unique<PublishedMacPolicyBackend>([]() { return AppInfo::load(Environment::prod); },
                                                                   std::move(policy), ReleasePolicyLoader::endpoint());
        // Each call builds a new controller, policy and loader, which is how the test imitates a
        // restart.
        return std::make_unique<IosUpdateController>(std::move(backend), clock);
    }

    service::ServiceFixture service;
    test::FakeClock clock;
    QTemporaryDir dir;
    // Members are destroyed in reverse order, so the host goes away before the directory and the
    // clock it was used with.
    host::NativeHost nativeHost;
};

TEST_F(ServiceReleasePolicyTest, TheNextPatchIsOfferedAndTheInstalledBuildStaysSupported) {
    const AppInfoEntity installed = test::runTask(AppInfo::load(Environment::prod));
    auto updates = checker();
    ASSERT_TRUE(test::runTask(updates->check()));
    ASSERT_TRUE(updates->release());
    EXPECT_TRUE(newerVersion(updates->release()->version(), installed.version));
    EXPECT_EQ(updates->installedBuild(), installed.buildNumber.toLongLong());
    // A minimum at or below the installed build means the update is offered but not forced.
    EXPECT_LE(updates->release()->minSupportedCode(), updates->installedBuild()) << "nothing is required";
    // The file must equal the service's document character for character, so storing it may not
    // reorder or reformat the JSON.
    EXPECT_EQ(stored(), service::release_policy::document().dump()) << "the service's document, stored";

    // From here the release request is answered with 503, so a successful check can only come from
    // the copy stored by the first one.
    service.arm({.method = "GET", .path = "/api/access/v1/releases/macos", .status = 503, .errorKey = "unavailable"});
    auto afterRestart = checker();
    EXPECT_TRUE(test::runTask(afterRestart->check())) << "the stored copy answers while the service refuses";
    // The second checker has no memory of the first, so an equal release shows that the stored
    // copy restores all that is compared.
    EXPECT_EQ(afterRestart->release(), updates->release());
}

}  // namespace
}  // namespace quil
