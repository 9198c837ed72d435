/*
 * Claims the helper's folder as a starting helper would and checks who is refused and what a sweep
 * removes. The tests run only as root, and each gets its own folder path, so no claim meets
 * another test's.
 */
#include "tunnel-helper/helper_instance.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "helper_test_support.h"
#include "tunnel-helper/uuid.h"

namespace quil::helper {
namespace {

class HelperInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::isRoot()) {
            GTEST_SKIP() << "the helper's folder must be root's";
        }
    }

    test::TempDir m_dir;
    // Built from m_dir, so it must be declared after it. Nothing creates the folder here: two of
    // the tests leave that to claim.
    std::filesystem::path m_folder = m_dir.path() / "helper";
};

TEST_F(HelperInstanceTest, OneHelperHoldsTheFolderAtATime) {
    auto first = HelperInstance::claim(m_folder);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(HelperInstance::claim(m_folder).error(), HelperInstance::Refusal::alreadyRunning);
    // Overwriting the result with an error destroys the held instance, and with it the hold on the
    // folder.
    first = std::unexpected(HelperInstance::Refusal::unavailable);
    EXPECT_TRUE(HelperInstance::claim(m_folder).has_value()) << "free once the first has gone";
}

TEST_F(HelperInstanceTest, RefusesAFolderOthersCouldChange) {
    // The umask decides the mode create_directories leaves, so chmod sets it outright. 0755 lets
    // others read and enter but not write, and is still refused.
    std::filesystem::create_directories(m_folder);
    ::chmod(m_folder.c_str(), 0755);
    EXPECT_EQ(HelperInstance::claim(m_folder).error(), HelperInstance::Refusal::insecureFolder);
}

TEST_F(HelperInstanceTest, SweepsOnlyTheSessionFoldersLeftBehind) {
    auto instance = HelperInstance::claim(m_folder);
    ASSERT_TRUE(instance.has_value());
    const auto stale = m_folder / Uuid::random();
    std::filesystem::create_directories(stale / "data");
    std::ofstream(stale / "profile.json") << "{}";
    std::filesystem::create_directories(m_folder / "dns");
    std::ofstream(m_folder / "notes") << "kept";
    instance->sweepStaleSessions();
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(m_folder / "dns"));
    EXPECT_TRUE(std::filesystem::exists(m_folder / "notes"));
    EXPECT_TRUE(std::filesystem::exists(m_folder / HelperInstance::kLockName));
}

}  // namespace
}  // namespace quil::helper
