/*
 * Runs the ELF reader on the built core library, then on a text file and a truncated copy, where
 * it must return nothing instead of a partial result.
 */
#include "tunnel-helper/elf_dynamic.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>

#include "helper_test_support.h"
#include "quil_build_paths.h"

namespace quil::helper {
namespace {

std::optional<ElfDynamic> readFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return ElfDynamic::read(fd.get());
}

TEST(ElfDynamicTest, ReadsWhatTheCoreAsksOfTheLoader) {
    const auto core = readFile(QUIL_CORE_LIBRARY);
    ASSERT_TRUE(core.has_value());
    // Other needed libraries may come and go; this one must be listed.
    EXPECT_NE(std::find(core->needed.begin(), core->needed.end(), "libnimbrel-api.so"),
              core->needed.end());
    // Compared whole, so any additional search path fails the test.
    EXPECT_EQ(core->searchPaths, std::vector<std::string>{"$ORIGIN"});
}

TEST(ElfDynamicTest, RefusesWhatIsNotAWholeElfFile) {
    test::TempDir dir;
    const auto text = dir.path() / "text";
    std::ofstream(text) << "not a library";
    // The headers survive, the tables they point to do not.
    const auto cut = dir.path() / "cut";
    std::filesystem::copy_file(QUIL_CORE_LIBRARY, cut);
    // Works only while the library's tables lie beyond the first 4096 bytes.
    std::filesystem::resize_file(cut, 4096);
    EXPECT_EQ(readFile(text), std::nullopt);
    EXPECT_EQ(readFile(cut), std::nullopt);
}

}  // namespace
}  // namespace quil::helper
