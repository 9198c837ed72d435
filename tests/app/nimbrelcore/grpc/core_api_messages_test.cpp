// The generated messages of the core API behave as the app relies on.
#include "hello/hello.pb.h"
#include "ncommon/common.pb.h"
#include "ncore/core.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quil {
namespace {

// Parsing no bytes succeeds and leaves each field at its default: an empty string for text, and
// for an enum the value a missing field stands for. STOPPED, EMPTY and OK must therefore stay the
// defaults, because a reply holding just these values may arrive as zero bytes.
TEST(CoreApiMessagesTest, EmptyBytesDecodeAsDefaults) {
    ncore::CoreInfoResponse info;
    ASSERT_TRUE(info.ParseFromString(""));
    EXPECT_EQ(info.corestate(), ncore::STOPPED);
    EXPECT_EQ(info.messagetype(), ncore::EMPTY);
    EXPECT_EQ(info.message(), "");

    ncore::ParseResponse parse;
    ASSERT_TRUE(parse.ParseFromString(""));
    EXPECT_EQ(parse.responsecode(), ncommon::OK);
    EXPECT_EQ(parse.content(), "");
}

TEST(CoreApiMessagesTest, StartRequestSurvivesEncodingAndClearsOneField) {
    ncore::StartRequest request;
    request.set_configpath("/a/profile.json");
    request.set_configcontent("{}");
    request.set_disablememorylimit(true);
    request.set_configname("Home");
    ncore::StartRequest copy;
    ASSERT_TRUE(copy.ParseFromString(request.SerializeAsString()));
    // Generated messages have no equality operator, so the encoded bytes stand in for comparing
    // every field at once.
    EXPECT_EQ(copy.SerializeAsString(), request.SerializeAsString());
    EXPECT_EQ(copy.configname(), "Home");

    copy.clear_configcontent();
    // Clearing a field and setting it to an empty string must encode alike, since a plain string
    // field at its default is not written. The flag checked afterwards shows that the clear
    // touched one field and left the others.
    ncore::StartRequest expected = request;
    expected.set_configcontent("");
    EXPECT_EQ(copy.SerializeAsString(), expected.SerializeAsString());
    EXPECT_TRUE(copy.disablememorylimit());
}

TEST(CoreApiMessagesTest, UnknownBytesFailToDecode) {
    ncore::ParseResponse parse;
    // The length is passed explicitly so that exactly three bytes are parsed. Each has its top bit
    // set, which in a varint means that another byte follows, so the first field tag is cut off by
    // the end of the input and parsing returns false.
    EXPECT_FALSE(parse.ParseFromString(std::string("\xff\xff\xff", 3)));
}

TEST(CoreApiMessagesTest, WireguardConfigJsonKeepsHyphenatedKeysAndLeavesDefaultsOut) {
    ncore::WarpWireguardConfig config;
    config.set_private_key("key");
    config.set_client_id("id");
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(config, &json).ok());
    // Comparing parsed objects ignores key order and spacing, yet still fails on an extra key, so
    // it also proves that the unset fields were left out.
    EXPECT_EQ(nlohmann::json::parse(json),
              nlohmann::json({{"private-key", "key"}, {"client-id", "id"}}));

    ncore::WarpWireguardConfig back;
    // The parser rejects unknown keys by default, so an ok status already shows that the
    // hyphenated names map to fields. The getters then show that they map to the right ones.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(
                    R"({"peer-public-key":"p","local-address-ipv6":"::2"})", &back)
                    .ok());
    EXPECT_EQ(back.peer_public_key(), "p");
    EXPECT_EQ(back.local_address_ipv6(), "::2");
}

// The numbers are what travels in an encoded message, so renumbering a value would make the two
// ends misread each other. Going from number to name catches a swap as well as a removal, because
// a number without a name yields an empty string.
TEST(CoreApiMessagesTest, EnumerationsKeepTheirNumbers) {
    EXPECT_EQ(ncore::MessageType_Name(static_cast<ncore::MessageType>(14)), "ERROR_EXTENSION");
    EXPECT_EQ(ncore::MessageType_Name(static_cast<ncore::MessageType>(6)), "ALREADY_STARTED");
    EXPECT_EQ(ncore::CoreStates_Name(static_cast<ncore::CoreStates>(3)), "STOPPING");
    EXPECT_EQ(ncore::LogLevel_Name(static_cast<ncore::LogLevel>(5)), "FATAL");
    EXPECT_EQ(ncore::LogType_Name(static_cast<ncore::LogType>(2)), "CONFIG");
    EXPECT_EQ(ncommon::ResponseCode_Name(static_cast<ncommon::ResponseCode>(2)), "AUTH_NEED");
}

TEST(CoreApiMessagesTest, MethodsHaveTheirPathsAndKinds) {
    struct Method {
        const char* path;
        bool serverStream;
    };
    const Method methods[] = {
        {"/ncore.Core/Start", false},
        {"/ncore.Core/Stop", false},
        {"/ncore.Core/Parse", false},
        {"/ncore.Core/ChangeNimbrelSettings", false},
        {"/ncore.Core/GenerateWarpConfig", false},
        {"/ncore.Core/CoreInfoListener", true},
        {"/ncore.Core/LogListener", true},
        {"/ncore.Core/GetSystemInfoStream", true},
        {"/hello.Hello/SayHello", false},
    };
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const auto& expected : methods) {
        SCOPED_TRACE(expected.path);
        const std::string path = expected.path;
        const auto slash = path.rfind('/');
        // For "/ncore.Core/Start" the last slash is at index 11, so the ten characters from index
        // 1 give the service "ncore.Core" and the rest after the slash gives the method "Start".
        const auto* service = pool->FindServiceByName(path.substr(1, slash - 1));
        // A fatal assertion leaves the test here, so a missing service is reported under its
        // traced path instead of being dereferenced below.
        ASSERT_NE(service, nullptr);
        const auto* method = service->FindMethodByName(path.substr(slash + 1));
        ASSERT_NE(method, nullptr);
        EXPECT_EQ(method->server_streaming(), expected.serverStream);
        EXPECT_FALSE(method->client_streaming());
    }
}

TEST(CoreApiMessagesTest, LogMessageCarriesTheStandardTimestamp) {
    // The lookup goes by number because that is what identifies the field in encoded bytes; a
    // rename alone would not fail this test.
    const auto* field = ncore::LogMessage::descriptor()->FindFieldByNumber(4);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->message_type()->full_name(), "google.protobuf.Timestamp");
}

}  // namespace
}  // namespace quil
