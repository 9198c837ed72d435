#include "app/features/config_option/data/profile_override.h"

#include "app/core/error/app_error.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using json = nlohmann::ordered_json;

TEST(ProfileOverrideTest, MergesInOrderAndAppendsNewKeys) {
    json options = json::parse(R"({"a":1,"nested":{"x":1,"y":{"deep":1}},"list":[1,2],"b":"keep"})");
    const json* before = &options;
    json& merged = applyProfileOverride(
        options, QStringLiteral(R"({"nested":{"y":{"deeper":2},"x":null,"z":3},"list":[9],"a":{"now":"object"},"new":true})"));
    EXPECT_EQ(&merged, before);
    EXPECT_EQ(merged.dump(),
              R"({"a":{"now":"object"},"nested":{"x":null,"y":{"deep":1,"deeper":2},"z":3},"list":[9],"b":"keep","new":true})");
}

TEST(ProfileOverrideTest, LeavesTheMapAloneWithoutAnObjectOverride) {
    const json original = json::parse(R"({"mtu":9000})");
    for (const std::optional<QString>& text :
         {std::optional<QString>(), std::optional(QString()), std::optional(QStringLiteral("mtu=1400"))}) {
        json options = original;
        EXPECT_EQ(applyProfileOverride(options, text), original);
    }
    for (const char* bad : {"[{}]", "{\"mtu\":", "{not json}"}) {
        json options = original;
        EXPECT_THROW(applyProfileOverride(options, QString::fromLatin1(bad)), FormatException) << bad;
        EXPECT_EQ(options, original) << bad;
    }
}

}  // namespace
}  // namespace quil
