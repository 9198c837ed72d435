/*
 * Checks the addresses that stand in for services outside the product, asking for each one over
 * HTTP and holding the answer to the status, content type, size and exact text the app relies on.
 */
#include "service/outside_hosts.h"

#include "tests/service/service_test_client.h"

#include <gtest/gtest.h>

namespace quil::service {
namespace {

using test::Answer;
using test::Json;

TEST(OutsideHostsTest, EachHostAnswersAsTheAppChecksIt) {
    ServiceFixture fixture;
    test::ServiceClient client(fixture);

    const Answer echo = client.get("/", {{"Accept", "text/plain"}});
    EXPECT_EQ(echo.status, 200);
    EXPECT_TRUE(echo.contentType.starts_with("text/plain"));
    // Equality leaves no room for a trailing newline: the body is exactly these 11 bytes. The
    // address is from a block reserved for documentation, so it cannot be mistaken for the
    // loopback address the test connects from.
    EXPECT_EQ(echo.body, "203.0.113.7") << "the whole body is the address; the app reads at most 64 bytes";

    const Answer check = client.get("/generate_204");
    EXPECT_EQ(check.status, 204);
    EXPECT_TRUE(check.body.empty());

    const Answer trace = client.get("/cdn-cgi/trace");
    EXPECT_EQ(trace.status, 200);
    EXPECT_TRUE(trace.contentType.starts_with("text/plain"));
    EXPECT_LE(trace.body.size(), 8192u) << "the probe's body cap";
    EXPECT_NE(trace.body.find("\nip=203.0.113.7\n"), std::string::npos) << trace.body;

    // The unauthenticated model list: the refusal the app's probe counts as a reachable service.
    const Answer models = client.get("/v1/models", {{"Accept", "application/json"}});
    EXPECT_EQ(models.status, 401);
    EXPECT_EQ(models.contentType, "application/json");
    // The whole document is compared, so "param" and "code" must be present as nulls; leaving them
    // out would fail.
    EXPECT_EQ(models.json(), (Json{{"error",
                                   {{"message", "Missing bearer authentication in header"},
                                    {"type", "invalid_request_error"},
                                    {"param", nullptr},
                                    {"code", nullptr}}}}));

    EXPECT_EQ(client.post("/generate_204", "").status, 405);
}

}  // namespace
}  // namespace quil::service
