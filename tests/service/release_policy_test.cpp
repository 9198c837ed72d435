/*
 * Fetches the macOS release policy without a grant and checks its size, field types and the order
 * of its version codes, then that the route serves release_policy::document() unchanged.
 */
#include "service/release_policy.h"

#include "tests/service/service_test_client.h"

#include <gtest/gtest.h>

#include <regex>

namespace quil::service {
namespace {

TEST(ReleasePolicyTest, OffersTheNextPatchWithoutAGrant) {
    ServiceFixture fixture;
    test::ServiceClient client(fixture);
    // Asking for no compression makes the size checked below that of the document itself.
    const test::Answer answer = client.get("/api/access/v1/releases/macos", {{"Accept-Encoding", "identity"}});
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "application/json");
    EXPECT_LE(answer.body.size(), 32768u);
    const test::Json policy = answer.json();
    EXPECT_EQ(policy["schema"], 1);
    const test::Json& release = policy["release"];
    EXPECT_EQ(release["platform"], "macos");
    EXPECT_EQ(release["package"], "local.tarsen.quilvpn");
    EXPECT_EQ(release["published"], true);
    EXPECT_FALSE(release.contains("install_manifest"));
    // regex_match must cover the whole string: "1.0.1" passes, "1.0" and "1.0.1-beta" do not.
    EXPECT_TRUE(std::regex_match(release["version"].get<std::string>(), std::regex(R"(\d{1,6}\.\d{1,6}\.\d{1,6})")));
    // size() counts bytes, so notes with non-ASCII letters reach the limit with fewer characters.
    EXPECT_LE(release["notes"].get<std::string>().size(), 4000u);
    EXPECT_TRUE(release["code"].is_number_integer());
    // Strictly greater: with the lowest supported code at its minimum of 1, the offered code must
    // be at least 2.
    EXPECT_GT(release["code"].get<int>(), release["min_supported_code"].get<int>());
    EXPECT_GE(release["min_supported_code"].get<int>(), 1) << "the current build stays supported";
    EXPECT_EQ(release_policy::document(), policy);
}

}  // namespace
}  // namespace quil::service
