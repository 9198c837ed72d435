// The link rules, the link splitting and the text coding against a corpus of recorded outcomes:
// canonical link texts, content identifiers, names, fingerprints and refusal texts of well over
// a thousand links, subscriptions and texts, valid, broken and mutated at random.
#include "tests/support/fixtures.h"
#include "tests/support/link_rules_golden.h"

#include "app/quil/data/service_origin.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

TEST(LinkRulesGoldenTest, EveryCaseGivesItsRecordedOutcome) {
    ServiceOrigin::setCurrent({});
    const QString text = test::fixtureText(QStringLiteral("link_rules/golden.json"));
    ASSERT_FALSE(text.isEmpty());
    const Json cases = Json::parse(text.toStdString());
    ASSERT_GT(cases.size(), 1000u);
    int failures = 0;
    for (const Json& recorded : cases) {
        Json input = recorded;
        input.erase("expected");
        const Json got = test::evaluateLinkCase(input).at("expected");
        EXPECT_EQ(got, recorded.at("expected"))
            << recorded.at("kind").get<std::string>() << " " << recorded.at("input").get<std::string>();
        if (got != recorded.at("expected") && ++failures == 20) {
            FAIL() << "stopping after 20 differences";
        }
    }
}

}  // namespace
}  // namespace quil
