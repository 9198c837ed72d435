/*
 * Feeds raw chunks to a reader and checks which whole frames come out, and when the length cap
 * ends it.
 */
#include "tunnel-helper/frame_reader.h"

#include <gtest/gtest.h>

#include "tunnel-helper/helper_error.h"

namespace quil::helper {
namespace {

using Frames = std::vector<std::string>;

TEST(FrameReaderTest, JoinsFramesAcrossReadsAndSplitsSeveralInOneRead) {
    FrameReader reader(64);
    EXPECT_EQ(reader.push("{\"id\""), Frames{});
    EXPECT_EQ(reader.push(":1}\n{}\n\n{\"i"), (Frames{"{\"id\":1}", "{}", ""}));
    EXPECT_EQ(reader.push("d\":2}\n"), Frames{"{\"id\":2}"});
}

TEST(FrameReaderTest, CapIsTheLongestFrameBeforeItsLineFeed) {
    FrameReader exact(4);
    EXPECT_EQ(exact.push("abcd\n"), Frames{"abcd"});
    FrameReader over(4);
    EXPECT_EQ(over.push("ab"), Frames{});
    // The held "ab" counts too: five bytes with no line feed pass the cap of 4.
    EXPECT_THROW(over.push("cde"), HelperError);
}

}  // namespace
}  // namespace quil::helper
