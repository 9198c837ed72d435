/*
 * Checks both directions of the helper's line protocol: JSON text parsed into typed requests, and
 * replies and notices built as text. Binary configuration travels as base64 inside the JSON, so
 * the codec is tested on its own as well as through a prepare call.
 */
#include "tunnel-helper/helper_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tunnel-helper/helper_error.h"

namespace quil::helper {
namespace {

TEST(HelperProtocolTest, ParsesTheFourCalls) {
    // The length is given because the text holds a zero byte that would otherwise end it: seven
    // bytes of JSON, then a line feed, a zero and 0xff make 10. None of the last three could stand
    // raw in a JSON string.
    const auto config = std::string("{\"a\":1}\n\0\xff", 10);
    const auto prepare = HelperProtocol::parseRequest(
        R"({"id":7,"method":"prepare","params":{"certificate":"PEM","config":")" +
        HelperProtocol::encodeBase64(config) + "\"}}");
    EXPECT_EQ(prepare.id, 7u);
    EXPECT_EQ(prepare.method, HelperMethod::prepare);
    EXPECT_EQ(prepare.certificate, "PEM");
    EXPECT_EQ(prepare.config, config);

    const auto shutdown = HelperProtocol::parseRequest(
        R"({"id":1,"method":"shutdown","params":{"recovering":true}})");
    EXPECT_EQ(shutdown.method, HelperMethod::shutdown);
    EXPECT_TRUE(shutdown.recovering);
    EXPECT_EQ(HelperProtocol::parseRequest(R"({"id":2,"method":"health","params":{}})").method,
              HelperMethod::health);
    EXPECT_EQ(
        HelperProtocol::parseRequest(R"({"id":3,"method":"activateNetwork","params":{}})").method,
        HelperMethod::activateNetwork);
}

TEST(HelperProtocolTest, RefusesFramesThatAreNotCalls) {
    // Each frame breaks one rule, going from no JSON at all to a wrong envelope, then wrong
    // parameters. The last three are base64 faults: a line feed after a full group, padding before
    // the last character, and three characters where a group needs four.
    const char* frames[] = {
        "",
        "not json",
        "[]",
        R"({"method":"health","params":{}})",
        R"({"id":-1,"method":"health","params":{}})",
        R"({"id":1,"method":"reboot","params":{}})",
        R"({"id":1,"method":"health"})",
        R"({"id":1,"method":"shutdown","params":{}})",
        R"({"id":1,"method":"shutdown","params":{"recovering":1}})",
        R"({"id":1,"method":"prepare","params":{"certificate":"x"}})",
        R"({"id":1,"method":"prepare","params":{"certificate":"x","config":"YWJj\n"}})",
        R"({"id":1,"method":"prepare","params":{"certificate":"x","config":"YW=j"}})",
        R"({"id":1,"method":"prepare","params":{"certificate":"x","config":"YWJ"}})",
    };
    for (const char* frame : frames) {
        EXPECT_THROW(HelperProtocol::parseRequest(frame), HelperError) << frame;
    }
}

TEST(HelperProtocolTest, RepliesAreOneLineEach) {
    const auto reply = HelperProtocol::prepareReply(4, std::nullopt, std::string("текст"));
    ASSERT_EQ(reply.back(), '\n');
    // The first line feed is also the last byte, so a reader that splits on line feeds gets
    // exactly one frame.
    EXPECT_EQ(reply.find('\n'), reply.size() - 1);
    const auto parsed = nlohmann::json::parse(reply);
    EXPECT_EQ(parsed["id"], 4);
    EXPECT_TRUE(parsed["result"]["document"].is_null());
    EXPECT_EQ(parsed["result"]["error"], "текст");
    EXPECT_EQ(nlohmann::json::parse(HelperProtocol::workerExitedNotice("ID")),
              nlohmann::json::parse(R"({"notice":"workerExited","sessionID":"ID"})"));
}

TEST(HelperProtocolTest, Base64RoundTripsEveryLength) {
    std::string bytes;
    // Lengths 0 to 39 meet each remainder by three, hence no, one and two padding characters. From
    // i = 4 (148) the values also pass 127, which covers bytes that are negative as signed char.
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(HelperProtocol::decodeBase64(HelperProtocol::encodeBase64(bytes)), bytes);
        bytes.push_back(static_cast<char>(i * 37));
    }
    // A fixed answer is needed as well, since a round trip also passes when both directions share
    // the same mistake.
    EXPECT_EQ(HelperProtocol::encodeBase64("ab"), "YWI=");
}

}  // namespace
}  // namespace quil::helper
