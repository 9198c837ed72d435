/*
 * Builds a work folder laced with links and checks which paths a FolderScope reads and writes
 * there. A second folder stands for the world outside: tests try to reach it by "..", by links and
 * by absolute paths, then look at the disk to see that nothing changed. Read and write treat a
 * link as the last path component differently: a read refuses it, a write replaces it.
 */
#include "nimbrel-core/folder_scope.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core_test_support.h"

namespace nimbrel {
namespace {

class FolderScopeTest : public testing::Test {
protected:
    // Two directory links lie below the work folder: "escape" leads outside, "detour" leads to
    // "inner" beside it. "link.txt" is a file link to the outside secret. The scope already exists
    // when this body runs, since members are built first, so it has to cope with entries made
    // later.
    FolderScopeTest() {
        std::filesystem::create_directories(m_work.path() / "new/deeper");
        std::filesystem::create_directory(m_work.path() / "inner");
        std::filesystem::create_directory_symlink(m_outside.path(), m_work.path() / "escape");
        std::filesystem::create_directory_symlink(m_work.path() / "inner",
                                                  m_work.path() / "detour");
        std::ofstream(m_outside.path() / "secret.txt") << "outside";
        std::filesystem::create_symlink(m_outside.path() / "secret.txt",
                                        m_work.path() / "link.txt");
    }

    test::TempFolder m_work;
    test::TempFolder m_outside;
    // Declared after m_work because it is built from that folder's path.
    const FolderScope m_scope{{m_work.path()}};
};

TEST_F(FolderScopeTest, WritesOnlyBelowItsFoldersWithoutFollowingLinks) {
    struct Case {
        std::string path;
        bool admitted;
    };
    const auto work = m_work.path();
    // "a/../profile.json" is admitted although "a" does not exist, so ".." is resolved in the text
    // before the disk is consulted. A missing parent folder is not created. "-sibling" shares the
    // work folder's path as a string prefix without lying below it, and the folder itself and
    // "new/" name no file to write.
    const Case cases[] = {
        {(work / "profile.json").string(), true},
        {(work / "new/deeper/file.json").string(), true},
        {(work / "a/../profile.json").string(), true},
        {(work / "../x.json").string(), false},
        {(work / "escape/profile.json").string(), false},
        // A link that stays inside is refused too: no link below a folder is ever followed.
        {(work / "detour/profile.json").string(), false},
        {(work / "missing/profile.json").string(), false},
        {(m_outside.path() / "profile.json").string(), false},
        {work.string() + "-sibling/profile.json", false},
        {work.string(), false},
        {(work / "new/").string(), false},
        {"relative.json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m_scope.write(c.path, "{}").has_value(), c.admitted) << c.path;
    }
    // The result alone would not show a write that went through "escape" or "detour" and then
    // reported failure, so both link targets are inspected.
    EXPECT_FALSE(std::filesystem::exists(m_outside.path() / "profile.json"));
    EXPECT_FALSE(std::filesystem::exists(m_work.path() / "inner/profile.json"));
    EXPECT_EQ(
        std::filesystem::status(work / "profile.json").permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(FolderScopeTest, ReadsOnlyBelowItsFoldersAndSaysNothingAboutOutside) {
    std::ofstream(m_work.path() / "profile.json") << "inside";
    EXPECT_EQ(m_scope.read((m_work.path() / "profile.json").string(), 100).value(), "inside");
    // "inside" is 6 bytes, over the limit of 3: the read fails and does not return a shortened
    // text.
    EXPECT_FALSE(m_scope.read((m_work.path() / "profile.json").string(), 3).has_value());
    EXPECT_FALSE(m_scope.read((m_work.path() / "link.txt").string(), 100).has_value());
    EXPECT_FALSE(m_scope.read((m_work.path() / "escape/secret.txt").string(), 100).has_value());

    // An outside file that exists and one that does not are refused alike.
    const auto existing = m_scope.read((m_outside.path() / "secret.txt").string(), 100);
    const auto missing = m_scope.read((m_outside.path() / "missing.txt").string(), 100);
    ASSERT_FALSE(existing.has_value());
    ASSERT_FALSE(missing.has_value());
    // Equal errors keep a caller from learning through this scope whether an outside file exists.
    EXPECT_EQ(existing.error(), missing.error());
    EXPECT_EQ(existing.error(), "the path lies outside the core's folders");
}

TEST_F(FolderScopeTest, WritingOverALinkReplacesTheLinkNotItsTarget) {
    // Here the link is the last component, so the name is given to a new file. A link in the
    // middle of the path is refused, as the case table above shows.
    ASSERT_TRUE(m_scope.write((m_work.path() / "link.txt").string(), "replaced").has_value());
    EXPECT_FALSE(std::filesystem::is_symlink(m_work.path() / "link.txt"));
    std::ifstream outside(m_outside.path() / "secret.txt");
    std::string text;
    std::getline(outside, text);
    EXPECT_EQ(text, "outside");
}

}  // namespace
}  // namespace nimbrel
