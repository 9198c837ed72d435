/*
 * Pins down how an override text is merged into an ordered JSON object, and which texts are
 * ignored or refused. The merge works in place and returns the object it was given. A refused text
 * throws a FormatException and leaves the options untouched.
 */
#include "app/features/config_option/data/profile_override.h"

#include "app/core/error/app_error.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using json = nlohmann::ordered_json;

TEST(ProfileOverrideTest, MergesInOrderAndAppendsNewKeys) {
    // Key order matters here: the override lists its keys in a different order, yet existing keys
    // keep their original places.
    json options =
        json::parse(R"({"a":1,"nested":{"x":1,"y":{"deep":1}},"list":[1,2],"b":"keep"})");
    const json* before = &options;
    json& merged = applyProfileOverride(
        options,
        QStringLiteral(
            R"({"nested":{"y":{"deeper":2},"x":null,"z":3},"list":[9],"a":{"now":"object"},"new":true})"));
    EXPECT_EQ(&merged, before);
    // Comparing the dumped text exposes the order. Objects merge recursively, so y gains "deeper"
    // beside "deep". Lists are replaced whole, null is stored rather than removing x, and the
    // number a gives way to an object.
    EXPECT_EQ(
        merged.dump(),
        R"({"a":{"now":"object"},"nested":{"x":null,"y":{"deep":1,"deeper":2},"z":3},"list":[9],"b":"keep","new":true})");
}

TEST(ProfileOverrideTest, LeavesTheMapAloneWithoutAnObjectOverride) {
    const json original = json::parse(R"({"mtu":9000})");
    for (const std::optional<QString>& text : {std::optional<QString>(), std::optional(QString()),
                                               std::optional(QStringLiteral("mtu=1400"))}) {
        json options = original;
        EXPECT_EQ(applyProfileOverride(options, text), original);
    }
    // A value nested as deep as the text allows was copied into the map one level per call and
    // overflowed the stack; one nested a level past the bound, or a repeated key, is refused too.
    const auto nested = [](int levels) {
        // The outer object counts as a level too: nested(2) gives {"x":[[]]}, which is three deep.
        return QString::fromStdString(R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}");
    };
    // Byte positions count from 1. The cut-short text has 7 bytes, so its error is at 8, just past
    // the end; in "{not json}" the n could begin null, so the error falls on the o at byte 3.
    const struct {
        const char* name;
        QString text;
        QString message;
    } refused[] = {
        {"a list", QStringLiteral("[{}]"), QStringLiteral("profile override is not a JSON object")},
        {"cut short", QStringLiteral("{\"mtu\":"), QStringLiteral("profile override is not valid JSON (at byte 8)")},
        {"not JSON", QStringLiteral("{not json}"), QStringLiteral("profile override is not valid JSON (at byte 3)")},
        {"nested 200000 deep", nested(200'000), QStringLiteral("profile override nests too deep or repeats a key")},
        {"nested one past the bound", nested(kMaxProfileOverrideDepth), QStringLiteral("profile override nests too deep or repeats a key")},
        {"a repeated key", QStringLiteral(R"({"mtu":1,"mtu":2})"), QStringLiteral("profile override nests too deep or repeats a key")},
    };
    for (const auto& c : refused) {
        json options = original;
        try {
            applyProfileOverride(options, c.text);
            ADD_FAILURE() << c.name;
        } catch (const FormatException& error) {
            EXPECT_EQ(error.message().toStdString(), c.message.toStdString()) << c.name;
        }
        EXPECT_EQ(options, original) << c.name;
    }
    // With the outer object added, this text sits exactly on the bound, which is still accepted.
    json options = original;
    EXPECT_EQ(applyProfileOverride(options, nested(kMaxProfileOverrideDepth - 1))["x"].is_array(), true);
}

}  // namespace
}  // namespace quil
