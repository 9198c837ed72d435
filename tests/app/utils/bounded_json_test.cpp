#include "app/utils/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

std::string nestedArrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string nestedObjects(int depth) {
    std::string text = "1";
    for (int i = 0; i < depth; ++i) {
        text = "{\"a\":" + text + "}";
    }
    return text;
}

TEST(BoundedJsonTest, DepthIsBoundedAtExactlyTheLimit) {
    EXPECT_TRUE(parseBoundedJson(nestedArrays(4), 4));
    EXPECT_FALSE(parseBoundedJson(nestedArrays(5), 4));
    EXPECT_TRUE(parseBoundedJson(nestedObjects(4), 4));
    EXPECT_FALSE(parseBoundedJson(nestedObjects(5), 4));
    EXPECT_FALSE(parseBoundedJson(R"([{"a":[{"b":[]}]}])", 4)) << "arrays and objects count alike";
    EXPECT_TRUE(parseBoundedJson("\"text\"", 0)) << "a scalar has no depth";
    EXPECT_FALSE(parseBoundedJson(std::string(1'000'000, '['), 4)) << "refused at the first container too many";
}

TEST(BoundedJsonTest, RepeatedKeysAndMalformedTextAreRefused) {
    const auto kept = parseBoundedJson(R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", 4);
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["c"][1]["a"], 4) << "the same key in sibling objects is no repeat";
    for (const char* text : {R"({"a":1,"a":2})", R"({"a":{"b":1,"b":1}})", R"([{"id":"x","uri":"y","id":"z"}])",
                             "{", "[1,]", "", "1 2", "\"\xff\""}) {
        EXPECT_FALSE(parseBoundedJson(text, 4)) << text;
    }
}

TEST(BoundedJsonTest, IntegersAreReadAtFullWidth) {
    const Json values = Json::parse(
        R"([2, -2, 2147483647, 2147483648, -2147483649, 4294967298, 18446744073709551615, 2.0, "2", true])");
    EXPECT_EQ(exactInteger<int>(values[0]), 2);
    EXPECT_EQ(exactInteger<int>(values[1]), -2);
    EXPECT_EQ(exactInteger<int>(values[2]), 2147483647);
    EXPECT_EQ(exactInteger<int>(values[3]), std::nullopt);
    EXPECT_EQ(exactInteger<int>(values[4]), std::nullopt);
    EXPECT_EQ(exactInteger<int>(values[5]), std::nullopt) << "not 2, as a 32-bit read would wrap it";
    EXPECT_EQ(exactInteger<std::int64_t>(values[5]), 4294967298);
    EXPECT_EQ(exactInteger<std::int64_t>(values[6]), std::nullopt);
    for (int i = 7; i < 10; ++i) {
        EXPECT_EQ(exactInteger<std::int64_t>(values[i]), std::nullopt) << values[i].dump();
    }
}

}  // namespace
}  // namespace quil
