#include "nimbrel-core/folder_scope.h"

#include <gtest/gtest.h>

#include "core_test_support.h"

namespace nimbrel {
namespace {

TEST(FolderScopeTest, AdmitsOnlyPathsThatStayInsideItsFolders) {
    test::TempFolder work;
    test::TempFolder outside;
    std::filesystem::create_directory_symlink(outside.path(), work.path() / "escape");
    const FolderScope scope({work.path()});

    struct Case {
        std::string path;
        bool admitted;
    };
    const Case cases[] = {
        {(work.path() / "profile.json").string(), true},
        {(work.path() / "new/deeper/file.json").string(), true},
        {(work.path() / "a/../profile.json").string(), true},
        {(work.path() / "../x.json").string(), false},
        {(work.path() / "escape/profile.json").string(), false},
        {(outside.path() / "profile.json").string(), false},
        {work.path().string() + "-sibling/profile.json", false},
        {"relative.json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scope.resolve(c.path).has_value(), c.admitted) << c.path;
    }
}

}  // namespace
}  // namespace nimbrel
