/*
 * Checks how the profile repository is built inside a dependency container, and how preparing for
 * a connect repairs or retries that build. The container gets a temporary folder, in-memory
 * preferences, a fake core and a fake clock as its scheduler, so the real providers under test run
 * on replaced inputs. Build failures have to surface as a VpnOperationFailure whose stage tells
 * which step failed. The last test follows the active profile from a database row to a listener.
 */
#include "app/features/profile/data/profile_repository_provider.h"

#include "app/core/app_info/app_info.h"
#include "app/core/db/db_provider.h"
#include "app/core/directories/app_directories.h"
#include "app/core/models/vpn_operation_failure.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "tests/support/async_test_util.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_profile_core_service.h"
#include "tests/support/in_memory_key_value_store.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quil {
namespace {

using test::runTask;

// Whether the preference store's next load fails; a plain global because cell factories that
// are coroutines capture nothing.
bool g_failPreferences = false;

// As a coroutine, it keeps the exception in its task, and the error is raised where the task is
// awaited. The flag is read at each load, so changing it affects the next load and not a store
// already handed out.
QCoro::Task<std::shared_ptr<KeyValueStore>> loadPreferences(CellRef) {
    if (g_failPreferences) {
        throw StateError(QStringLiteral("preferences unreadable"));
    }
    co_return std::make_shared<test::InMemoryKeyValueStore>();
}

class ProfileRepositoryProviderTest : public ::testing::Test {
protected:
    // The flag is global and outlives the fixture, so it is reset here even when a test stops
    // early; otherwise the next test would start with failing preferences.
    ~ProfileRepositoryProviderTest() override { g_failPreferences = false; }

    // Built on first use and then reused, so repeated calls within a test see the same cells,
    // including one that has already failed.
    Container& container() {
        if (!m_container) {
            // All three directories are the same temporary folder, so the repository's "configs"
            // folder appears directly below it.
            const Directories directories{folder.path(), folder.path(), folder.path()};
            m_container = std::make_unique<Container>(ContainerOptions{
                .overrides =
                    {
                        appDirectoriesProvider.overrideWithValue(directories),
                        sharedPreferencesProvider.overrideWith(loadPreferences),
                        appInfoProvider.overrideWithValue(AppInfoEntity{.version = QStringLiteral("1.0")}),
                        dbProvider.overrideWithValue(std::make_shared<Db>(
                            Db::Options{folder.filePath(QStringLiteral("db")), {}, {}})),
                        profileCoreServiceProvider.overrideWithValue(core),
                    },
                .scheduler = &clock});
        }
        return *m_container;
    }
    QString configs() const { return folder.filePath(QStringLiteral("configs")); }

    // The stage of the VpnOperationFailure that `prepare` raised, none when it succeeded.
    std::optional<VpnOperationStage> prepareStage() {
        // Other exception types are not caught and go on to fail the test.
        try {
            (void)runTask(prepareProfileRepositoryForConnect(container()));
            return std::nullopt;
        } catch (const VpnOperationFailure& failure) {
            return failure.stage();
        }
    }

    test::FakeClock clock;
    QTemporaryDir folder;
    std::shared_ptr<test::FakeProfileCoreService> core =
        std::make_shared<test::FakeProfileCoreService>();
    // Declared last so that it is destroyed first, while the clock it uses as scheduler still
    // exists.
    std::unique_ptr<Container> m_container;
};

TEST_F(ProfileRepositoryProviderTest, BuildMakesTheFolderAndAConnectMakesItAgain) {
    auto repository = runTask(container().future(profileRepositoryProvider).task());
    EXPECT_TRUE(QDir(configs()).exists());

    ASSERT_TRUE(QDir(configs()).removeRecursively());
    // Comparing the pointers shows that the connect reuses the built repository and only prepares
    // its folder again.
    EXPECT_EQ(runTask(prepareProfileRepositoryForConnect(container())), repository);
    EXPECT_TRUE(QDir(configs()).exists());
}

TEST_F(ProfileRepositoryProviderTest, AConnectRetriesAFailedPreferenceStore) {
    g_failPreferences = true;
    // This first build leaves a failed result in the container, which the connect below has to
    // retry instead of merely reporting it.
    EXPECT_THROW(runTask(container().future(profileRepositoryProvider).task()), VpnOperationFailure);
    EXPECT_EQ(prepareStage(), VpnOperationStage::preferences) << "still failing";

    g_failPreferences = false;
    // The same container recovers once the preferences load; nothing is rebuilt by the test
    // itself.
    EXPECT_EQ(prepareStage(), std::nullopt);
    EXPECT_TRUE(QDir(configs()).exists());
}

TEST_F(ProfileRepositoryProviderTest, AnUnwiredCoreFailsAsProfileInit) {
    // The core service gets no override here, while the preferences load normally, so the failure
    // has to be blamed on profileInit and not on the preferences stage.
    Container bare({.overrides = {appDirectoriesProvider.overrideWithValue(
                                      Directories{folder.path(), folder.path(), folder.path()}),
                                  sharedPreferencesProvider.overrideWith(loadPreferences),
                                  appInfoProvider.overrideWithValue(AppInfoEntity{})},
                    .scheduler = &clock});
    try {
        (void)runTask(bare.future(profileRepositoryProvider).task());
        ADD_FAILURE() << "built without a core";
    } catch (const VpnOperationFailure& failure) {
        EXPECT_EQ(failure.stage(), VpnOperationStage::profileInit);
    }
}

TEST_F(ProfileRepositoryProviderTest, ActiveProfileFollowsTheRows) {
    EXPECT_EQ(runTask(container().future(activeProfileProvider).task()), std::nullopt);
    std::vector<std::optional<ProfileEntity>> seen;
    auto sub = container().listen(activeProfileProvider,
                                  [&](const auto*, const AsyncValue<std::optional<ProfileEntity>>& next) {
                                      // States without a value, such as loading, give a null
                                      // pointer here and are skipped, so seen holds nothing but
                                      // delivered values.
                                      if (const auto* value = next.value()) {
                                          seen.push_back(*value);
                                      }
                                  });
    auto repository = runTask(prepareProfileRepositoryForConnect(container()));
    ASSERT_TRUE(runTask(repository->addLocal(QStringLiteral("vless://u@h:1#Node"), std::nullopt)));
    // The listener is notified through the event loop, possibly after addLocal has returned, so
    // the test keeps the loop running until a value arrives.
    ASSERT_TRUE(test::spinUntil([&]() { return !seen.empty(); }));
    ASSERT_TRUE(seen.back().has_value());
    EXPECT_EQ(seen.back()->name(), QStringLiteral("Node"));
}

}  // namespace
}  // namespace quil
