/*
 * Checks the profile text a running service hands out at its two addresses, the subscription link
 * and the app's profile. Each test gets its own fixture with one activated user, and the helpers
 * fetch over HTTPS with the user's link path or app token. The tests count marker lines against
 * the announced capabilities, compare the two addresses, and then spoil, rush or revoke the
 * credential to see which error comes back.
 */
#include "service/subscription_api.h"

#include "tests/service/service_test_client.h"

#include <gtest/gtest.h>

namespace quil::service {
namespace {

using namespace std::chrono_literals;
using test::Answer;

const std::string kAll =
    "quil-mode-description-v1,quil-velmor-transports-v1,quil-ss2022-mode-id-v1,quil-external-catalog-v2,"
    "quil-picker-presentation-v1";

// Searches on from one character past each match, so overlapping matches would count too; the
// markers used here cannot overlap.
int count(const std::string& text, const std::string& part) {
    int found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

class SubscriptionApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        userId = fixture.activateUser();
        // A user activated just now is still answered with 409 "provisioning_pending", as the last
        // test shows, so the clock is moved on before any profile is fetched.
        fixture.clock().advance(5s);
    }
    Answer link(const std::string& query = "?format=raw", const std::string& capabilities = kAll) {
        return client.get(fixture.subscriptionLinkPath(userId) + query, {{"X-Quil-Capabilities", capabilities}});
    }
    Answer app(const std::string& token, const std::string& capabilities = kAll) {
        return client.get("/api/app/v1/profile", {{"Authorization", "Bearer " + token}, {"X-Quil-Capabilities", capabilities}});
    }

    // Declared before `client`, which is built from it; swapping the two would use the fixture
    // before it exists.
    ServiceFixture fixture;
    test::ServiceClient client{fixture};
    std::string userId;
};

TEST_F(SubscriptionApiTest, MarkersFollowTheAnnouncedCapabilities) {
    struct Case {
        std::string capabilities;
        int descriptions;
        // Also the expected number of "#quil-mode-technical:" lines, which come with the same
        // capability.
        int transports;
        int ids;
        bool catalogue;
        bool presentation;
    };
    // Three mode ids appear whatever is announced, and quil-ss2022-mode-id-v1 adds the fourth. The
    // last row also puts a space after the comma, which the service must accept.
    const std::vector<Case> cases{
        {kAll, 4, 3, 4, true, true},
        {"", 0, 0, 3, false, false},
        {"quil-mode-description-v1", 4, 0, 3, false, false},
        {"quil-velmor-transports-v1", 0, 3, 3, false, false},
        {"quil-ss2022-mode-id-v1", 0, 0, 4, false, false},
        {"quil-external-catalog-v2", 0, 0, 3, true, false},
        {"quil-picker-presentation-v1, quil-external-catalog-v2", 0, 0, 3, true, true},
    };
    for (const auto& c : cases) {
        const Answer answer = app(fixture.appToken(userId), c.capabilities);
        ASSERT_EQ(answer.status, 200) << c.capabilities;
        EXPECT_EQ(answer.contentType, "text/plain; charset=utf-8");
        EXPECT_EQ(count(answer.body, "#quil-mode-description:"), c.descriptions) << c.capabilities;
        EXPECT_EQ(count(answer.body, "#quil-mode-transports:"), c.transports) << c.capabilities;
        EXPECT_EQ(count(answer.body, "#quil-mode-technical:"), c.transports) << c.capabilities;
        EXPECT_EQ(count(answer.body, "#quil-mode-id:"), c.ids) << c.capabilities;
        // The capability is named v2 while the marker it turns on is v1.
        EXPECT_EQ(count(answer.body, "#quil-external-catalog-v1:"), c.catalogue ? 1 : 0) << c.capabilities;
        EXPECT_EQ(count(answer.body, "#quil-picker-presentation-v1:"), c.presentation ? 1 : 0) << c.capabilities;
        EXPECT_EQ(count(answer.body, "\nvless://") + count(answer.body, "\nss://"), 4) << c.capabilities;
    }
}

// link() announces kAll by default, so the two markers are absent because of the address, not for
// lack of a capability.
TEST_F(SubscriptionApiTest, TheLinkCarriesNoCatalogueOrPresentation) {
    const Answer answer = link();
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.find("#quil-external-catalog-v1:"), std::string::npos);
    EXPECT_EQ(answer.body.find("#quil-picker-presentation-v1:"), std::string::npos);
    EXPECT_NE(answer.body.find("#quil-mode-transports:"), std::string::npos);
    EXPECT_NE(answer.body.find("@localhost:" + std::to_string(fixture.port()) + "?"), std::string::npos)
        << "the modes name the running service";
    EXPECT_EQ(link().body, answer.body) << "the same text on every fetch";

    EXPECT_EQ(link("").error(), "not_found");
    EXPECT_EQ(link("?format=html").error(), "not_found");
    std::string forged = fixture.subscriptionLinkPath(userId);
    // Choosing between two letters makes sure the path really changes, even if the character was
    // already 'A'; its length stays the same.
    forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(client.get(forged + "?format=raw").status, 404);
}

TEST_F(SubscriptionApiTest, EachAddressChecksItsCredential) {
    EXPECT_EQ(app(fixture.appToken(userId)).status, 200);
    std::string forged = fixture.appToken(userId);
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(app(forged).status, 401);
    EXPECT_EQ(app(fixture.appToken(userId).substr(1)).status, 401);
    EXPECT_EQ(client.get("/api/access/v1/profile").error(), "invalid_grant");

    // Activated after SetUp() moved the clock, so this user is still pending. The token itself is
    // accepted, hence 409 and not 401.
    const std::string later = fixture.activateUser();
    const Answer pending = app(fixture.appToken(later));
    EXPECT_EQ(pending.status, 409);
    EXPECT_EQ(pending.error(), "provisioning_pending");

    // Comes last because it ends the access the checks above rely on. Both addresses must then
    // report the revocation, not an unknown credential.
    ASSERT_TRUE(fixture.revoke(userId));
    for (const Answer& answer : {app(fixture.appToken(userId)), link()}) {
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.error(), "access_revoked");
    }
}

}  // namespace
}  // namespace quil::service
