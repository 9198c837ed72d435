#include "tunnel-helper/quil_helper_input.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "helper_test_support.h"
#include "tunnel-helper/helper_error.h"

namespace quil::helper {
namespace {

constexpr const char* kConfig = R"({"outbounds":[{"type":"vless","server":"example.org"}]})";

bool accepted(const std::string& certificate, const std::string& config) {
    try {
        QuilHelperInput::validate(certificate, config);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool acceptsConfig(const std::string& config) {
    return accepted(test::clientCertificate(), config);
}

// `levels` arrays around a scalar, as the value of a top-level member.
std::string nestedArrays(int levels, const std::string& inner = "1") {
    return R"({"a":)" + std::string(levels, '[') + inner + std::string(levels, ']') + "}";
}

TEST(QuilHelperInputTest, AcceptsAWellFormedPrepare) {
    EXPECT_TRUE(acceptsConfig(kConfig));
}

TEST(QuilHelperInputTest, RefusesMalformedCertificates) {
    const auto good = test::clientCertificate();
    const struct {
        const char* name;
        std::string certificate;
    } cases[] = {
        {"empty", ""},
        {"leading space", " " + good},
        {"leading line break", "\n" + good},
        {"private key appended",
         good + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
        {"begin line only",
         "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n"},
        {"text after the certificate", good + "trailing"},
        {"over 8192 bytes", good + std::string(8193 - good.size(), '\n')},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(accepted(c.certificate, kConfig)) << c.name;
    }
}

TEST(QuilHelperInputTest, CertificateSizeLimitIsInclusive) {
    const auto good = test::clientCertificate();
    EXPECT_TRUE(accepted(good + std::string(8192 - good.size(), '\n'), kConfig));
    EXPECT_TRUE(accepted(good + "\n \n", kConfig));
}

TEST(QuilHelperInputTest, RefusesConfigurationsOutsideTheSizeBounds) {
    EXPECT_FALSE(acceptsConfig(""));
    std::string largest = R"({"pad":")";
    largest.append(QuilHelperInput::kMaxConfigBytes - largest.size() - 2, 'a');
    largest.append("\"}");
    ASSERT_EQ(largest.size(), QuilHelperInput::kMaxConfigBytes);
    EXPECT_TRUE(acceptsConfig(largest));
    largest.insert(8, "a");
    EXPECT_FALSE(acceptsConfig(largest));
}

TEST(QuilHelperInputTest, RefusesAnythingButAJsonObject) {
    EXPECT_FALSE(acceptsConfig(R"([{"type":"vless"}])"));
    EXPECT_FALSE(acceptsConfig("\"text\""));
    EXPECT_FALSE(acceptsConfig("{"));
    EXPECT_THROW(QuilHelperInput::validate(test::clientCertificate(), "{"),
                 nlohmann::json::exception);
}

TEST(QuilHelperInputTest, RefusesUnsafeKeysAtAnyDepthAndCase) {
    const char* refused[] = {
        R"({"Log":{}})",
        R"({"a":{"EXPERIMENTAL":{}}})",
        R"({"a":[{"b":[{"Include":"x"}]}]})",
        R"({"extensions":[]})",
        R"({"plugins":1})",
        R"({"plugin":null})",
        R"({"cache_FILE":"x"})",
        R"({"a":{"Geoip_Path":"x"}})",
        R"({"File":"x"})",
        R"({"a":[[{"file":1}]]})",
        // Spellings the core folds onto a refused key.
        "{\"plugin\xC5\xBF\":[]}",
        "{\"extension\xC5\xBF\":[]}",
    };
    for (const char* config : refused) {
        EXPECT_FALSE(acceptsConfig(config)) << config;
    }
    EXPECT_TRUE(acceptsConfig(R"({"logging":1,"profile":"x","filed":1,"path_x":1})"));
}

TEST(QuilHelperInputTest, AllowsPathOnlyAsTheRequestPathOfItsOwnTransport) {
    const struct {
        const char* config;
        bool accepted;
    } cases[] = {
        {R"({"transport":{"type":"ws","path":"/chat"}})", true},
        {R"({"transport":{"type":"http","path":"/"}})", true},
        {R"({"transport":{"type":"xhttp","Path":"/x"}})", true},
        {R"({"transport":{"type":"WS","path":"/chat"}})", false},
        {R"({"transport":{"type":"grpc","path":"/chat"}})", false},
        {R"({"transport":{"path":"/chat"}})", false},
        {R"({"transport":{"type":"ws","path":"chat"}})", false},
        {R"({"transport":{"type":"ws","path":"/a\u0000b"}})", false},
        {R"({"transport":{"type":"ws","path":7}})", false},
        {R"({"type":"ws","transport":{"path":"/chat"}})", false},
        {R"({"rule_set":{"type":"local","path":"/etc/shadow"}})", false},
        {R"({"transport":{"type":"ws","Type":"local","path":"/etc/shadow"}})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(acceptsConfig(c.config), c.accepted) << c.config;
    }
}

TEST(QuilHelperInputTest, RefusesValuesDeeperThanForty) {
    EXPECT_TRUE(acceptsConfig(nestedArrays(39)));
    EXPECT_FALSE(acceptsConfig(nestedArrays(40)));
    EXPECT_FALSE(acceptsConfig(nestedArrays(41, "")));
    EXPECT_TRUE(acceptsConfig(nestedArrays(40, "")));
    // Brackets inside strings are not nesting.
    EXPECT_TRUE(acceptsConfig(R"({"a":")" + std::string(100, '[') + R"("})"));
    EXPECT_FALSE(acceptsConfig(std::string(1000000, '[')));
}

}  // namespace
}  // namespace quil::helper
