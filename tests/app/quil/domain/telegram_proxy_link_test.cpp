#include "app/quil/domain/telegram_proxy_link.h"

#include "app/core/error/app_error.h"
#include "app/quil/data/service_origin.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// "ee", 32 hex digits, then "api.quilvpn.example" in hex.
const std::string kHostHex = "6170692e7175696c76706e2e6578616d706c65";
const std::string kSecret = "ee0123456789abcdef0123456789abcdef" + kHostHex;
const std::string kQuery = "?server=api.quilvpn.example&port=9448&secret=" + kSecret;
const std::string kTg = "tg://proxy" + kQuery;
const std::string kHttps = "https://t.me/proxy" + kQuery;

Json reply(const std::string& tg = kTg, const std::string& https = kHttps) {
    return {{"schema", 1},
            {"endpoint", "api.quilvpn.example:9448"},
            {"revision", 3},
            {"tg_url", tg},
            {"https_url", https}};
}

Json withValue(const char* key, Json value) {
    Json map = reply();
    map[key] = std::move(value);
    return map;
}

// Both forms carrying the same query.
Json bothWith(const std::string& query) {
    return reply("tg://proxy" + query, "https://t.me/proxy" + query);
}

std::string outcome(const Json& map) {
    try {
        const TelegramProxyLink link = TelegramProxyLink::decode(map);
        EXPECT_EQ(link.tgUrl().toStdString(), map["tg_url"].get<std::string>());
        EXPECT_EQ(link.httpsUrl().toStdString(), map["https_url"].get<std::string>());
        return "accepted";
    } catch (const FormatException& error) {
        return error.message().toStdString();
    }
}

TEST(TelegramProxyLinkTest, Decode) {
    const std::string response = "Invalid Telegram proxy response";
    const std::string link = "Invalid Telegram proxy link";
    const std::string endpoint = "Invalid Telegram proxy endpoint";
    const std::string credential = "Invalid Telegram proxy credential";
    const std::string domain = "Invalid Telegram proxy domain";
    const std::string otherSecret = "eefedcba9876543210fedcba9876543210" + kHostHex;
    // A fourth parameter long enough to take the link to `length` characters.
    const auto padded = [](std::size_t length) {
        const std::string head = "tg://proxy" + kQuery + "&pad=";
        return head + std::string(length - head.size(), 'x');
    };
    struct Case {
        const char* name;
        Json map;
        std::string expected;
    };
    const Case cases[] = {
        {"both forms", reply(), "accepted"},
        {"parameters in another order",
         bothWith("?secret=" + kSecret + "&port=9448&server=api.quilvpn.example"), "accepted"},
        {"revision 0", withValue("revision", 0), response},
        {"revision as text", withValue("revision", "3"), response},
        {"revision as fraction", withValue("revision", 1.5), response},
        {"schema 2", withValue("schema", 2), response},
        {"endpoint on another port", withValue("endpoint", "api.quilvpn.example:443"), response},
        {"endpoint of another host", withValue("endpoint", "quilvpn.example:9448"), response},
        {"tg link with a port", reply("tg://proxy:443" + kQuery), link},
        {"https link with a fragment", reply(kTg, kHttps + "#x"), link},
        {"https link with user information", reply(kTg, "https://u@t.me/proxy" + kQuery), link},
        {"https link on another host", reply(kTg, "https://telegram.example/proxy" + kQuery), link},
        {"https link with a slash after the path", reply(kTg, "https://t.me/proxy/" + kQuery), link},
        {"tg link with a path", reply("tg://proxy/" + kQuery), link},
        {"tg link in the https slot", reply(kTg, kTg), link},
        {"link as number", withValue("tg_url", 5), link},
        {"link of 2049 characters", reply(padded(2049)), link},
        {"link of 2048 characters", reply(padded(2048)), endpoint},
        {"a fourth parameter", bothWith(kQuery + "&x=1"), endpoint},
        {"secret given twice", bothWith(kQuery + "&secret=" + kSecret), endpoint},
        {"port 443", bothWith("?server=api.quilvpn.example&port=443&secret=" + kSecret), endpoint},
        {"another server", bothWith("?server=quilvpn.example&port=9448&secret=" + kSecret), endpoint},
        {"no query", reply("tg://proxy"), endpoint},
        {"secret in capitals", bothWith("?server=api.quilvpn.example&port=9448&secret=EE" + kSecret.substr(2)),
         credential},
        {"secret of odd length", bothWith(kQuery + "a"), credential},
        {"secret without ee", bothWith("?server=api.quilvpn.example&port=9448&secret=dd" + kSecret.substr(2)),
         credential},
        {"secret of 514 characters", bothWith(kQuery + std::string(514 - kSecret.size(), 'a')), credential},
        {"secret of 34 characters", bothWith("?server=api.quilvpn.example&port=9448&secret=" + kSecret.substr(0, 34)),
         domain},
        {"secret naming another host",
         bothWith("?server=api.quilvpn.example&port=9448&secret=" + kSecret.substr(0, 34) +
                  "6170692e7175696c76706e2e6578616d706c66"),
         domain},
        {"two different secrets", reply(kTg, "https://t.me/proxy?server=api.quilvpn.example&port=9448&secret=" +
                                                 otherSecret),
         "Mismatched Telegram proxy links"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.map), c.expected) << c.name;
    }
}

TEST(TelegramProxyLinkTest, FollowsTheServiceHost) {
    ServiceOrigin::setCurrent({QStringLiteral("vpn.example.org"), 443});
    const std::string secret = "ee0123456789abcdef0123456789abcdef" + std::string("76706e2e6578616d706c652e6f7267");
    const std::string query = "?server=vpn.example.org&port=9448&secret=" + secret;
    Json map = reply("tg://proxy" + query, "https://t.me/proxy" + query);
    map["endpoint"] = "vpn.example.org:9448";
    EXPECT_EQ(outcome(map), "accepted");
    EXPECT_EQ(outcome(reply()), "Invalid Telegram proxy response");
    ServiceOrigin::setCurrent({});
}

TEST(TelegramProxyLinkTest, TextFormHidesTheSecret) {
    EXPECT_EQ(TelegramProxyLink::decode(reply()).toString(), QStringLiteral("TelegramProxyLink(redacted)"));
}

}  // namespace
}  // namespace quil
