/*
 * Holds a depth-limited JSON decoder, an exact integer reader and three narrower readers for
 * simple shapes to the same idea of what a text means. The decoder is the reference: when the
 * string-array or flat-object reader returns something, the test decodes the same text in full and
 * compares. An empty result from a narrow reader is a legitimate answer that leaves the text to
 * the decoder, so the tables also state which texts must be taken directly. The last test changes,
 * cuts and drops single bytes to look for texts on which the two disagree.
 */
#include "app/utils/bounded_json.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <string>
#include <vector>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

std::string nestedArrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Wraps from the inside out, so depth 2 gives {"a":{"a":1}}. The key recurs at each level but not
// within one object, which keeps the repeated-key rule out of the depth checks.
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
    // Nesting here is three deep at most, object, array, object, so the depth limit of 4 plays no
    // part and the key check decides.
    const auto kept = parseBoundedJson(R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", 4);
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["c"][1]["a"], 4) << "the same key in sibling objects is no repeat";
    // The second text repeats a key with an equal value and the third repeats one that is not
    // adjacent, so neither comparing values nor looking at the previous key would do. The last
    // holds a byte that cannot occur in UTF-8.
    for (const char* text : {R"({"a":1,"a":2})", R"({"a":{"b":1,"b":1}})", R"([{"id":"x","uri":"y","id":"z"}])",
                             "{", "[1,]", "", "1 2", "\"\xff\""}) {
        EXPECT_FALSE(parseBoundedJson(text, 4)) << text;
    }
}

TEST(BoundedJsonTest, IntegersAreReadAtFullWidth) {
    // The library stores non-negative integers as unsigned and negative ones as signed, so
    // exactInteger has to range-check from both kinds.
    const Json values = Json::parse(
        R"([2, -2, 2147483647, 2147483648, -2147483649, 4294967298, 18446744073709551615, 2.0, "2", true])");
    EXPECT_EQ(exactInteger<int>(values[0]), 2);
    EXPECT_EQ(exactInteger<int>(values[1]), -2);
    EXPECT_EQ(exactInteger<int>(values[2]), 2147483647);
    EXPECT_EQ(exactInteger<int>(values[3]), std::nullopt);
    EXPECT_EQ(exactInteger<int>(values[4]), std::nullopt);
    EXPECT_EQ(exactInteger<int>(values[5]), std::nullopt) << "not 2, as a 32-bit read would wrap it";
    EXPECT_EQ(exactInteger<std::int64_t>(values[5]), 4294967298);
    // This is 2^64 - 1, which a cast to signed 64 bits would turn into -1.
    EXPECT_EQ(exactInteger<std::int64_t>(values[6]), std::nullopt);
    // Items 7 to 9 are 2.0, "2" and true: the stored kind decides, even where the value is a whole
    // number.
    for (int i = 7; i < 10; ++i) {
        EXPECT_EQ(exactInteger<std::int64_t>(values[i]), std::nullopt) << values[i].dump();
    }
}

// The plain readers only take what the full decoder gives the same values for, and leave every
// other text (escapes, non-ASCII, other values, repeated or missing keys, trailing text) to it.
TEST(BoundedJsonTest, PlainReadersGiveWhatTheFullDecoderGives) {
    const struct {
        const char* json;
        bool plain;
    } arrays[] = {
        {R"([])", true},
        {R"( [ "a" , "b://c?d=e#f" ] )", true},
        {"[\"x\",\n\t\"y\"]\r\n", true},
        {R"(["a\"b"])", false},
        {R"(["a\/b"])", false},
        {"[\"\xc3\xa9\"]", false},
        {"[\"a\tb\"]", false},
        {R"(["a",1])", false},
        {R"([["a"]])", false},
        {R"(["a",])", false},
        {R"(["a" "b"])", false},
        {R"(["a"] x)", false},
        {R"({"a":"b"})", false},
        {R"(["a")", false},
        {"", false},
    };
    for (const auto& c : arrays) {
        const QString text = QString::fromUtf8(c.json);
        const auto plain = readPlainStringArray(text);
        // Needed beside the comparison below, which is skipped for an empty result; a reader that
        // took nothing would pass that alone.
        EXPECT_EQ(plain.has_value(), c.plain) << c.json;
        if (plain) {
            const auto full = parseBoundedJson(c.json, 4);
            ASSERT_TRUE(full && full->is_array()) << c.json;
            QStringList expected;
            for (const auto& value : *full) {
                expected << QString::fromStdString(value.get<std::string>());
            }
            EXPECT_EQ(*plain, expected) << c.json;
        }
    }

    const struct {
        const char* json;
        // Pairs follow the order of the names passed to the reader, id then uri, whatever order
        // the text has them in: {"uri":"b","id":"a"} gives {"a","b"}.
        std::vector<std::pair<QString, QString>> values;
        bool plain;
    } pairs[] = {
        {R"([{"id":"a","uri":"b"}])", {{"a", "b"}}, true},
        {R"([ {"uri" : "b", "id":"a"} , {"id":"c","uri":"d"} ])", {{"a", "b"}, {"c", "d"}}, true},
        {R"([])", {}, true},
        {R"([{"id":"a","id":"b"}])", {}, false},
        {R"([{"id":"a"}])", {}, false},
        {R"([{"id":"a","uri":"b","x":"c"}])", {}, false},
        {R"([{"id":"a","other":"b"}])", {}, false},
        {R"([{"id":1,"uri":"b"}])", {}, false},
        {R"([{"id":"a","uri":"b\u0041"}])", {}, false},
        {R"([{"id":"a" "uri":"b"}])", {}, false},
        {R"({"id":"a","uri":"b"})", {}, false},
    };
    for (const auto& c : pairs) {
        const auto plain = readPlainPairArray(QString::fromUtf8(c.json), QLatin1String("id"), QLatin1String("uri"));
        EXPECT_EQ(plain.has_value(), c.plain) << c.json;
        if (plain) {
            EXPECT_EQ(*plain, c.values) << c.json;
        }
    }
}

// The flat-object reader gives exactly what the full decoder gives, or leaves the text to it:
// never a value the decoder would refuse or read differently.
void expectFlatAgrees(const std::string& json, const char* label) {
    const auto flat = readFlatObject(json);
    if (flat) {
        const auto full = parseBoundedJson(json, 4);
        ASSERT_TRUE(full.has_value()) << label << ": " << json;
        // ordered_json writes keys in the order they were added, so equal text also proves equal
        // key order.
        EXPECT_EQ(flat->dump(), full->dump()) << label << ": " << json;
        // Same kinds too: an integer read as unsigned, signed or floating differs in use.
        for (const auto& [key, value] : full->items()) {
            EXPECT_EQ(flat->at(key).type(), value.type()) << label << ": " << key;
        }
    }
}

TEST(BoundedJsonTest, FlatObjectReaderGivesWhatTheFullDecoderGives) {
    const struct {
        std::string json;
        bool flat;
    } cases[] = {
        {R"({})", true},
        {" {\"a\" : \"b\" ,\n\t\"n\":null,\"t\":true,\"f\":false} \r\n", true},
        {R"({"v":1,"r":-2,"z":0,"m":-0,"big":999999999999999999})", true},
        {R"({"s":"q\"b\\s\/l\b\f\n\r\t e\u0041\u00e9\u20ac\u0000"})", true},
        {"{\"s\":\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x87\xa9 \xed\x9f\xbf \xf4\x8f\xbf\xbf\"}", true},
        // Left to the full decoder, which refuses or reads them its own way.
        {R"({"s":"\ud83c\udde9"})", false},
        {R"({"s":"\udde9"})", false},
        {R"({"v":1.5})", false},
        {R"({"v":1e3})", false},
        {R"({"v":01})", false},
        {R"({"v":9999999999999999999})", false},
        {R"({"v":-})", false},
        {R"({"a":[1]})", false},
        {R"({"a":{"b":1}})", false},
        {R"({"a":1,"a":2})", false},
        {R"({"a":"\x"})", false},
        {R"({"a":"\u12"})", false},
        {R"({"a":"\u12g4"})", false},
        {"{\"a\":\"tab\tinside\"}", false},
        {"{\"a\":\"\xc0\xaf\"}", false},
        {"{\"a\":\"\xed\xa0\x80\"}", false},
        {"{\"a\":\"\xf4\x90\x80\x80\"}", false},
        {"{\"a\":\"\xe2\x82\"}", false},
        {"\xef\xbb\xbf{}", false},
        {R"({"a":"b"} x)", false},
        {R"({"a":"b",})", false},
        {R"({"a" "b"})", false},
        {R"({"a":"b")", false},
        {R"({"a":"b)", false},
        {R"({"a":nul})", false},
        {R"(["a"])", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readFlatObject(c.json).has_value(), c.flat) << c.json;
        expectFlatAgrees(c.json, "case");
    }
}

// Every change of one byte of a cache-like object, and every cut, still agrees.
TEST(BoundedJsonTest, FlatObjectReaderAgreesOnEveryMutation) {
    // The raw part keeps escapes as JSON text, while the ordinary part is needed to put real UTF-8
    // bytes in. The body ends in an escaped backslash right before the closing quote, so losing
    // one backslash turns that quote into part of the string.
    const std::string original =
        R"({"version":1,"catalogRevision":-2,"url":"https://a.example/x","body":"l1\nl2 \"q\" \u00e9)"
        "\xc3\xa9\xf0\x9f\x87\xa9\\\\\",\"selectedId\":null,\"t\":true}";
    // expectFlatAgrees accepts an empty result, so this makes sure that at least the unchanged
    // text reaches the comparison.
    ASSERT_TRUE(readFlatObject(original).has_value());
    expectFlatAgrees(original, "original");
    const char replacements[] = {'"', '\\', 'u', '0', '9', '-', '.', 'e', ',', ':', '{', '}', '[', ' ', '\t',
                                 '\x01', '\x7f', '\x80', '\xbf', '\xc3', '\xed', '\xf0', '\xff'};
    for (std::size_t at = 0; at < original.size(); ++at) {
        for (const char replacement : replacements) {
            std::string mutated = original;
            mutated[at] = replacement;
            expectFlatAgrees(mutated, "mutated");
        }
        expectFlatAgrees(original.substr(0, at), "cut");
        expectFlatAgrees(original.substr(0, at) + original.substr(at + 1), "dropped");
    }
}

}  // namespace
}  // namespace quil
