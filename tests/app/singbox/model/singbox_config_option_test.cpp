/*
 * Pins the JSON form, text form, equality and hash of SingboxConfigOption. Nearly all tests start
 * from one fully filled sample document, encode it with toJson, alter a key or field and decode it
 * again with fromJson. Decoding is strict about the keys of the document and its nested blocks,
 * which must be present, non-null and of the right type, while the entries of the rules list fall
 * back to defaults. Refused input must surface as FormatException.
 */
#include "app/singbox/model/singbox_config_option.h"

#include "app/core/error/app_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quil {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The suffix makes the two blocks of a document differ, so swapping them in encoding or decoding
// would break the round trip. The four credential values share the word "secret", which lets the
// text-form test look for a leak with a single search.
SingboxWarpOption sampleWarp(const QString& suffix) {
    return {
        .enable = true,
        .mode = WarpDetourMode::proxyOverWarp,
        .wireguardConfig = QStringLiteral("{\"private\":\"wg-secret-") + suffix + u'"' + u'}',
        .licenseKey = QStringLiteral("license-secret-") + suffix,
        .accountId = QStringLiteral("account-secret-") + suffix,
        .accessToken = QStringLiteral("token-secret-") + suffix,
        .cleanIp = QStringLiteral("162.159.192.1"),
        .cleanPort = 2408,
        .noise = {1, 3},
        .noiseSize = {10, 30},
        .noiseDelay = {},
        .noiseMode = QStringLiteral("m4"),
    };
}

// The values survive a round trip exactly: the interval is in whole seconds and no range has only
// an upper bound. The list holds one partly filled rule and one default rule, so both set and null
// fields get encoded. Designated initializers must follow the declaration order of the struct.
SingboxConfigOption sampleDocument() {
    return {
        .region = QStringLiteral("cn"),
        .balancerStrategy = BalancerStrategy::stickySession,
        .blockAds = true,
        .useXrayCoreWhenPossible = false,
        .executeConfigAsIs = false,
        .logLevel = CoreLogLevel::debug,
        .resolveDestination = true,
        .ipv6Mode = IPv6Mode::prefer,
        .remoteDnsAddress = QStringLiteral("tcp://8.8.8.8"),
        .remoteDnsDomainStrategy = DomainStrategy::preferIpv4,
        .directDnsAddress = QStringLiteral("223.5.5.5"),
        .directDnsDomainStrategy = DomainStrategy::automatic,
        .mixedPort = 24880,
        .tproxyPort = 24881,
        .directPort = 24883,
        .redirectPort = 24882,
        .tunImplementation = TunImplementation::system,
        .mtu = 9000,
        .strictRoute = true,
        .connectionTestUrl = QStringLiteral("http://captive.example/hotspot-detect.html"),
        .urlTestInterval = 600s,
        .enableClashApi = true,
        .clashApiPort = 16756,
        .enableTun = true,
        .setSystemProxy = false,
        .bypassLan = true,
        .allowConnectionFromLan = false,
        .enableFakeDns = true,
        .independentDnsCache = true,
        .rules = {{.domains = QStringLiteral("example.org"), .network = RuleNetwork::udp,
                   .outbound = RuleOutbound::block},
                  {}},
        .tlsTricks = {.enableFragment = true,
                      .fragmentSize = {10, 30},
                      .fragmentSleep = {2, std::nullopt},
                      .mixedSniCase = true,
                      .enablePadding = false,
                      .paddingSize = {1, 1500}},
        .warp = sampleWarp(QStringLiteral("1")),
        .warp2 = sampleWarp(QStringLiteral("2")),
    };
}

// ordered_json iterates in insertion order, so the result shows the order in which toJson wrote
// the keys. The default json type would sort them and hide a change of order.
std::vector<std::string> keysOf(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

TEST(SingboxConfigOptionTest, EncodesEveryKeyInOrderAndRoundTrips) {
    const SingboxConfigOption document = sampleDocument();
    const json encoded = document.toJson();

    // Comparing vectors checks names, count and order together, so adding or moving an option
    // means editing this list.
    const std::vector<std::string> expectedKeys{
        "region", "balancer-strategy", "block-ads", "use-xray-core-when-possible",
        "execute-config-as-is", "log-level", "resolve-destination", "ipv6-mode",
        "remote-dns-address", "remote-dns-domain-strategy", "direct-dns-address",
        "direct-dns-domain-strategy", "mixed-port", "tproxy-port", "direct-port", "redirect-port",
        "tun-implementation", "mtu", "strict-route", "connection-test-url", "url-test-interval",
        "enable-clash-api", "clash-api-port", "enable-tun", "set-system-proxy", "bypass-lan",
        "allow-connection-from-lan", "enable-fake-dns", "independent-dns-cache", "rules",
        "tls-tricks", "warp", "warp2"};
    EXPECT_EQ(keysOf(encoded), expectedKeys);
    EXPECT_EQ(keysOf(encoded["tls-tricks"]),
              (std::vector<std::string>{"enable-fragment", "fragment-size", "fragment-sleep",
                                        "mixed-sni-case", "enable-padding", "padding-size"}));
    EXPECT_EQ(keysOf(encoded["warp2"]),
              (std::vector<std::string>{"enable", "mode", "wireguard-config", "license-key",
                                        "account-id", "access-token", "clean-ip", "clean-port",
                                        "noise", "noise-size", "noise-delay", "noise-mode"}));

    // Wire values, not value names.
    EXPECT_EQ(encoded["balancer-strategy"], "sticky-sessions");
    EXPECT_EQ(encoded["ipv6-mode"], "prefer_ipv6");
    // The automatic strategy is written as an empty string, so an empty value here is a real
    // choice and not a missing one.
    EXPECT_EQ(encoded["direct-dns-domain-strategy"], "");
    EXPECT_EQ(encoded["warp"]["mode"], "proxy_over_warp");
    EXPECT_EQ(encoded["url-test-interval"], 600);
    // A range with only a lower bound is written as that single number, and one with no bounds as
    // an empty string.
    EXPECT_EQ(encoded["tls-tricks"]["fragment-sleep"], "2");
    EXPECT_EQ(encoded["warp"]["noise-delay"], "");
    // Unset text fields are written as null rather than left out, while the default network and
    // outbound keep their own wire values.
    EXPECT_EQ(encoded["rules"][1],
              json::parse(R"({"rule-set-url":null,"domains":null,"ip":null,"port":null,
                              "protocol":null,"network":"","outbound":"proxy"})"));

    // Going through dump and parse tests real JSON text, so numbers arrive with the types the
    // parser gives them and not those toJson stored.
    const SingboxConfigOption decoded = SingboxConfigOption::fromJson(json::parse(encoded.dump()));
    EXPECT_EQ(decoded, document);
    // Equal documents must hash alike, or lookups in unordered containers would miss them.
    EXPECT_EQ(std::hash<SingboxConfigOption>{}(decoded), std::hash<SingboxConfigOption>{}(document));
}

TEST(SingboxConfigOptionTest, RoundTripLosesOnlySecondFractionsAndLoneUpperBounds) {
    SingboxConfigOption document = sampleDocument();
    // The interval is encoded in whole seconds, so 90.5 s comes back as 90 s.
    document.urlTestInterval = 90500ms;
    // A lone upper bound of 40 is written as one number with nothing to mark its side, and
    // decoding reads a single number as the lower bound.
    document.tlsTricks.paddingSize = {std::nullopt, 40};
    const auto decoded = SingboxConfigOption::fromJson(document.toJson());
    EXPECT_EQ(decoded.urlTestInterval, 90s);
    EXPECT_EQ(decoded.tlsTricks.paddingSize, (OptionalRange{40, std::nullopt}));
}

// A value of another JSON type than the one the key holds.
json mistyped(const json& value) {
    if (value.is_string()) {
        return 1;
    }
    // Numbers become numeric text, so a decoder that converted "1" to a number would be caught.
    if (value.is_boolean() || value.is_number()) {
        return "1";
    }
    if (value.is_object()) {
        return json::array();
    }
    // Arrays, such as the rules list, end up here, as would null.
    return json::object();
}

// Takes the key lists from the encoded sample, then breaks one key at a time in three ways. Keys
// inside a rule are left out because they are allowed to be missing.
TEST(SingboxConfigOptionTest, RefusesEachMissingNullOrMistypedKey) {
    const json valid = sampleDocument().toJson();
    // Each row is the path to one required key: the top level, then the three nested blocks.
    std::vector<std::vector<std::string>> paths;
    for (const auto& key : keysOf(valid)) {
        paths.push_back({key});
    }
    for (const char* block : {"tls-tricks", "warp", "warp2"}) {
        for (const auto& key : keysOf(valid[block])) {
            paths.push_back({block, key});
        }
    }
    // Guards against a short or empty key list, which would let the loop pass while checking
    // little. The sum is 63 paths, so 189 broken documents; a new key must be counted here too.
    ASSERT_EQ(paths.size(), 33u + 6u + 12u + 12u);

    for (const auto& path : paths) {
        const std::string where = path.size() == 1 ? path[0] : path[0] + "." + path[1];
        // Each call changes a fresh copy of the valid document, so exactly one key is wrong at a
        // time and a failure points to that key.
        const auto variant = [&](const auto& change) {
            json document = valid;
            // Both branches are lvalues, so this binds to the copy itself and the change reaches
            // the returned document.
            json& parent = path.size() == 1 ? document : document[path[0]];
            change(parent, path.back());
            return document;
        };
        const json missing = variant([](json& parent, const std::string& key) { parent.erase(key); });
        const json null = variant([](json& parent, const std::string& key) { parent[key] = nullptr; });
        const json wrong =
            variant([](json& parent, const std::string& key) { parent[key] = mistyped(parent[key]); });
        EXPECT_THROW(SingboxConfigOption::fromJson(missing), FormatException) << "missing " << where;
        EXPECT_THROW(SingboxConfigOption::fromJson(null), FormatException) << "null " << where;
        EXPECT_THROW(SingboxConfigOption::fromJson(wrong), FormatException) << "mistyped " << where;
    }
    // The top level must be an object as well.
    EXPECT_THROW(SingboxConfigOption::fromJson(json::array()), FormatException);
}

TEST(SingboxConfigOptionTest, IntegersTakeTheIntegerPartAndNeverWrap) {
    // Fractions are cut toward zero, so -3.7 gives -3 and not -4. The limits are those of a 32-bit
    // int: 2147483647 passes and one more is refused. The largest unsigned 64-bit value would turn
    // into -1 if it were narrowed without a check, hence its row.
    const struct {
        json value;
        std::optional<int> port;
    } cases[] = {
        {24880.9, 24880},   {-3.7, -3},       {24880, 24880},        {2147483647, 2147483647},
        {2147483648, std::nullopt},           {-2147483649.5, std::nullopt},
        {1e300, std::nullopt},                {18446744073709551615ull, std::nullopt},
    };
    for (const auto& c : cases) {
        json document = sampleDocument().toJson();
        document["mixed-port"] = c.value;
        if (c.port) {
            EXPECT_EQ(SingboxConfigOption::fromJson(document).mixedPort, *c.port) << c.value.dump();
        } else {
            EXPECT_THROW(SingboxConfigOption::fromJson(document), FormatException) << c.value.dump();
        }
    }
    json document = sampleDocument().toJson();
    // The interval follows the same rule: 600.75 loses its fraction instead of being rounded up to
    // 601.
    document["url-test-interval"] = 600.75;
    EXPECT_EQ(SingboxConfigOption::fromJson(document).urlTestInterval, 600s);
}

TEST(SingboxConfigOptionTest, EnumerationsAndRangesDecodeOnlyFromTheirWireForms) {
    // Only the exact wire spelling counts: camel case such as roundRobin and upper case such as
    // WARN are refused. The empty string is valid for the DNS strategy, but the word auto is not.
    const struct {
        const char* key;
        json value;
        bool accepted;
    } cases[] = {
        {"ipv6-mode", "ipv4_only", true},   {"ipv6-mode", "disable", false},
        {"balancer-strategy", "round-robin", true}, {"balancer-strategy", "roundRobin", false},
        {"remote-dns-domain-strategy", "", true},   {"remote-dns-domain-strategy", "auto", false},
        {"log-level", "WARN", false},
    };
    for (const auto& c : cases) {
        json document = sampleDocument().toJson();
        document[c.key] = c.value;
        if (c.accepted) {
            EXPECT_NO_THROW(SingboxConfigOption::fromJson(document)) << c.key;
        } else {
            EXPECT_THROW(SingboxConfigOption::fromJson(document), FormatException) << c.key;
        }
    }

    json document = sampleDocument().toJson();
    // An empty string is a range without bounds, and "5" sets just the lower one.
    document["tls-tricks"]["fragment-size"] = "";
    document["tls-tricks"]["padding-size"] = "5";
    const auto decoded = SingboxConfigOption::fromJson(document);
    EXPECT_EQ(decoded.tlsTricks.fragmentSize, OptionalRange{});
    EXPECT_EQ(decoded.tlsTricks.paddingSize, (OptionalRange{5, std::nullopt}));
    // A range has at most two parts, so a third is an error and is not dropped.
    document["tls-tricks"]["padding-size"] = "1-2-3";
    EXPECT_THROW(SingboxConfigOption::fromJson(document), FormatException);
}

TEST(SingboxConfigOptionTest, RulesDefaultTheirMissingKeys) {
    // Unlike the enclosing document, a rule accepts missing and null keys and gives them their
    // default values.
    EXPECT_EQ(SingboxRule::fromJson(json::object()), SingboxRule{});
    EXPECT_EQ(SingboxRule::fromJson(json::parse(R"({"network":null,"outbound":null,"ip":null})")),
              SingboxRule{});
    EXPECT_EQ(SingboxRule::fromJson(json::parse(R"({"network":"tcp","outbound":"bypass"})")),
              (SingboxRule{.network = RuleNetwork::tcp, .outbound = RuleOutbound::bypass}));
    // Leniency applies to reading only; a default rule still writes all seven keys.
    EXPECT_EQ(keysOf(SingboxRule{}.toJson()).size(), 7u);
    // A key that is present must still be valid: unknown names, a number where text belongs and a
    // non-object are each refused.
    for (const char* bad : {R"({"network":"both"})", R"({"outbound":"direct"})", R"({"ip":5})", "[]"}) {
        EXPECT_THROW(SingboxRule::fromJson(json::parse(bad)), FormatException) << bad;
    }
    json document = sampleDocument().toJson();
    // The first element is a valid default rule, so the failure comes from the 3: one bad element
    // rejects the whole document rather than being skipped.
    document["rules"] = json::parse(R"([{}, 3])");
    EXPECT_THROW(SingboxConfigOption::fromJson(document), FormatException);
}

TEST(SingboxConfigOptionTest, IgnoresKeysItDoesNotName) {
    json document = sampleDocument().toJson();
    // Unknown keys are tolerated at the top level and in a nested block, and they leave the
    // decoded value equal to the sample.
    document["future-option"] = json::object();
    document["warp"]["extra"] = 1;
    EXPECT_EQ(SingboxConfigOption::fromJson(document), sampleDocument());
}

TEST(SingboxConfigOptionTest, TextFormNamesEveryFieldAndHidesWarpSecrets) {
    const QString text = sampleDocument().toString();
    // The text form prints field and enumerator names, as in BalancerStrategy.stickySession, where
    // the JSON has the wire value sticky-sessions.
    EXPECT_TRUE(text.startsWith(QStringLiteral("SingboxConfigOption(region: cn, balancerStrategy: "
                                               "BalancerStrategy.stickySession, blockAds: true, ")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("mixedPort: 24880, ")));
    EXPECT_TRUE(text.contains(QStringLiteral("tlsTricks: SingboxTlsTricks(enableFragment: true, "
                                             "fragmentSize: 10-30, ")));
    EXPECT_TRUE(text.contains(QStringLiteral("SingboxRule(ruleSetUrl: null, domains: example.org")));
    EXPECT_TRUE(text.contains(QStringLiteral("licenseKey: <redacted>")));
    // The second warp block is printed last, so the text closes that block and then the document.
    EXPECT_TRUE(text.endsWith(QStringLiteral("noiseMode: m4))")));
    // Covers the private key, license, account and token of both blocks at once, since each sample
    // value contains this word.
    EXPECT_FALSE(text.contains(QStringLiteral("secret"))) << text.toStdString();

    // Empty credentials print as empty and not as redacted, so the text still shows whether one
    // was set.
    SingboxWarpOption empty;
    EXPECT_TRUE(empty.toString().contains(QStringLiteral("licenseKey: , accountId: ,")));
}

TEST(SingboxConfigOptionTest, EqualityAndHashFollowNestedFields) {
    SingboxConfigOption changed = sampleDocument();
    // Only the upper bound of one range in the second block moves, from 3 to 4, so equality has to
    // reach that deep.
    changed.warp2.noise = {1, 4};
    EXPECT_NE(changed, sampleDocument());
    // Starting again from the sample keeps the rule change below as the sole difference.
    changed = sampleDocument();
    changed.rules[0].ip = QStringLiteral("10.0.0.0/8");
    EXPECT_NE(changed, sampleDocument());
    // Hashes of unequal values may collide in general; for these fixed inputs, a difference shows
    // that the hash takes in the fields of the rules.
    EXPECT_NE(std::hash<SingboxConfigOption>{}(changed), std::hash<SingboxConfigOption>{}(sampleDocument()));
}

}  // namespace
}  // namespace quil
