/*
 * Checks which files TrustedFile agrees to open, with real files in a temporary folder and a limit
 * of 32 bytes. Refusals are compared by their exact text, so a file turned down for the wrong
 * reason fails too. The fixture's trust names the temporary folder only when the tests do not run
 * as root; the ownership test needs root and builds its own trust instead.
 */
#include "tunnel-helper/trusted_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "helper_test_support.h"

namespace quil::helper {
namespace {

class TrustedFileTest : public ::testing::Test {
protected:
    // The mode is set after creation because the umask would otherwise strip bits such as group
    // write from 0664.
    std::filesystem::path file(const std::string& name, const std::string& content,
                               mode_t mode = 0644) {
        const auto path = m_dir.path() / name;
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before its path is returned.
        std::ofstream(path) << content;
        ::chmod(path.c_str(), mode);
        return path;
    }

    // Declared before the trust, whose initializer uses its path.
    test::TempDir m_dir;
    // Where root does not own the test's folder, the test names it.
    FileTrust m_trust{test::isRoot() ? std::vector<std::filesystem::path>{}
                                     : std::vector<std::filesystem::path>{m_dir.path()}};
};

TEST_F(TrustedFileTest, OpensOnlyRegularFilesNobodyButTheOwnerMayWrite) {
    const auto fifo = m_dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto link = m_dir.path() / "link";
    // The target would be accepted by itself, so the link alone is the reason for the refusal.
    std::filesystem::create_symlink(file("target", "signed"), link);
    const struct {
        const char* name;
        std::filesystem::path path;
        std::optional<std::string> refusal;
    } cases[] = {
        {"a plain file", file("plain", "signed"), std::nullopt},
        {"group may write", file("group", "x", 0664), "writable by group or others"},
        {"others may write", file("others", "x", 0646), "writable by group or others"},
        // Opening either blocks or never ends when read: both are refused at once.
        {"a FIFO", fifo, "not a regular file"},
        {"a device", "/dev/zero", "not a regular file"},
        {"a final link", link, "a symbolic link"},
        {"over the size", file("large", std::string(33, 'x')), "larger than 32 bytes"},
    };
    // A refusal of nullopt means the file must open. The large file has 33 bytes, just one over
    // the limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto opened = TrustedFile::open(c.path, 32, m_trust);
        EXPECT_EQ(opened ? std::nullopt : std::optional(opened.error()), c.refusal);
    }
    EXPECT_EQ(TrustedFile::read(m_dir.path() / "plain", 32, m_trust), "signed");
}

TEST_F(TrustedFileTest, OnlyRootsFilesAreTrustedUnlessTheirFolderIsNamed) {
    if (!test::isRoot()) {
        GTEST_SKIP() << "needs a file of another user";
    }
    const auto owned = file("owned", "x");
    ASSERT_EQ(::chown(owned.c_str(), test::kNobody, test::kNobody), 0);
    EXPECT_EQ(TrustedFile::open(owned, 32, FileTrust{}).error(), "not owned by root");
    EXPECT_TRUE(TrustedFile::open(owned, 32, FileTrust{{m_dir.path()}}));
    // Naming a folder that does not hold the file gives no trust: the same file was accepted a
    // line earlier.
    EXPECT_FALSE(TrustedFile::open(owned, 32, FileTrust{{m_dir.path() / "elsewhere"}}));
}

}  // namespace
}  // namespace quil::helper
