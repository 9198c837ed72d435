/*
 * Checks how the codec turns replies, calls and events into bytes and back, and what it refuses.
 * Malformed input must end in a FormatException, while no reply at all means a missing handler.
 * Events use the same success and error encoding as replies, plus a mark for the end of the
 * stream.
 */
#include "app/core/platform/method_codec.h"

#include "app/core/platform/missing_handler_exception.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// Encodes without the codec, so the tests can build valid CBOR that has the wrong shape.
ChannelBytes cbor(const Json& value) {
    return Json::to_cbor(value);
}

TEST(MethodCodecTest, RefusesMalformedBytesFromTheOtherSide) {
    // The last two rows have the three elements of an error reply, so just the kind of one element
    // is wrong: a number as the code, then a number as the message.
    const std::vector<std::pair<const char*, ChannelBytes>> replies = {
        {"not CBOR", {0xff, 0x00, 0x13}},
        {"truncated", {0x82, 0x61}},
        {"not an array", cbor(Json{{"value", 1}})},
        {"two elements", cbor(Json::array({1, 2}))},
        {"error code not text", cbor(Json::array({7, "m", nullptr}))},
        {"error message neither text nor none", cbor(Json::array({"C", 5, nullptr}))},
    };
    for (const auto& [name, bytes] : replies) {
        SCOPED_TRACE(name);
        EXPECT_THROW(MethodCodec::decodeReply(bytes, "c", "m"), FormatException);
    }
    // The method name must be text; here it is the number 1.
    EXPECT_THROW(MethodCodec::decodeCall(cbor(Json::array({1, nullptr}))), FormatException);
    EXPECT_THROW(MethodCodec::decodeEvent(cbor(Json::array({1, 2}))), FormatException);
    EXPECT_THROW(MethodCodec::decodeEvent(cbor("x")), FormatException);
}

TEST(MethodCodecTest, NoReplyMeansMissingHandler) {
    EXPECT_THROW(MethodCodec::decodeReply(std::nullopt, "c", "m"), MissingHandlerException);
}

TEST(MethodCodecTest, EventsRoundTrip) {
    const auto value = MethodCodec::decodeEvent(MethodCodec::encodeSuccess(Json::binary({9})));
    ASSERT_TRUE(std::holds_alternative<Json>(value));
    EXPECT_TRUE(std::get<Json>(value).is_binary());

    const auto error = MethodCodec::decodeEvent(
        MethodCodec::encodeError(PlatformException("OFFLINE", std::nullopt, {{"k", 1.5}})));
    ASSERT_TRUE(std::holds_alternative<PlatformException>(error));
    EXPECT_EQ(std::get<PlatformException>(error).code(), QStringLiteral("OFFLINE"));
    EXPECT_TRUE(std::get<PlatformException>(error).details()["k"].is_number_float());

    EXPECT_TRUE(std::holds_alternative<ChannelEndOfStream>(
        MethodCodec::decodeEvent(MethodCodec::encodeEndOfStream())));
}

TEST(MethodCodecTest, ErrorTextSurvivesDetailsThatAreNotUtf8) {
    // These bytes are not valid UTF-8, and the JSON library's dump throws on such text by default.
    // toString must cope, since it is used to report errors; just the part before the details is
    // fixed.
    const PlatformException error("E", QStringLiteral("m"), Json("\xff\xfe"));
    EXPECT_TRUE(error.toString().startsWith(QStringLiteral("PlatformException(E, m, ")));
}

}  // namespace
}  // namespace quil
