/*
 * Checks which option documents a worker's scope admits, with an in-app scope beside it that
 * admits the same documents unjudged. Both scopes get each row of one table. Where the worker
 * refuses, the message is checked as well, for its fixed beginning and for the absence of the
 * caller's text.
 */
#include "nimbrel-core/call_scope.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel {
namespace {

// The option document the app sends with its default settings: every member of every level.
constexpr const char* kAppDocument = R"({"region": "other", "balancer-strategy": "round-robin",
    "block-ads": false, "use-xray-core-when-possible": false, "execute-config-as-is": false,
    "log-level": "warn", "resolve-destination": false, "ipv6-mode": "ipv4_only",
    "remote-dns-address": "tcp://8.8.8.8", "remote-dns-domain-strategy": "ipv4_only",
    "direct-dns-address": "1.1.1.1", "direct-dns-domain-strategy": "ipv4_only",
    "mixed-port": 24880, "tproxy-port": 24881, "direct-port": 24883, "redirect-port": 24882,
    "tun-implementation": "gvisor", "mtu": 9000, "strict-route": true,
    "connection-test-url": "http://connectivity-check.quilvpn.example/hotspot-detect.html",
    "url-test-interval": 600, "enable-clash-api": true, "clash-api-port": 16756,
    "enable-tun": true, "set-system-proxy": false, "bypass-lan": false,
    "allow-connection-from-lan": false, "enable-fake-dns": false, "independent-dns-cache": false,
    "rules": [],
    "tls-tricks": {"enable-fragment": false, "fragment-size": "10-30", "fragment-sleep": "2-8",
        "mixed-sni-case": false, "enable-padding": false, "padding-size": "1-1500"},
    "warp": {"enable": false, "mode": "proxy_over_warp", "wireguard-config": "",
        "license-key": "", "account-id": "", "access-token": "", "clean-ip": "auto",
        "clean-port": 0, "noise": "1-3", "noise-size": "10-30", "noise-delay": "10-30",
        "noise-mode": "m4"},
    "warp2": {"enable": false, "mode": "proxy_over_warp", "wireguard-config": "",
        "license-key": "", "account-id": "", "access-token": "", "clean-ip": "auto",
        "clean-port": 0, "noise": "1-3", "noise-size": "10-30", "noise-delay": "10-30",
        "noise-mode": "m4"}})";

// The worker goes by a list of known members at each level, so an unknown name is refused whatever
// its value, at the top, in a nested block or in a rule. A new option in the app's document
// therefore has to be known to the worker too, or the whole document is refused. Members may be
// missing, as the second row shows.
TEST(CallScopeTest, TheWorkersCoreTakesTheAppsOptionDocumentAndNothingThatNamesAFile) {
    struct Case {
        const char* name;
        std::string json;
        bool taken;
    };
    // Known members are judged by value as well. For the addresses, spaces around the text and an
    // upper-case scheme are accepted, as are ftp and a null rule set, while a file scheme, a bare
    // path or a number is refused. The nesting row is well-formed JSON, 21 levels deep with the
    // outer object.
    const Case cases[] = {
        {"the app's document", kAppDocument, true},
        {"a part of it", R"({"enable-tun": false, "mixed-port": 0})", true},
        {"web addresses as the app's own check takes them",
         R"({"connection-test-url": " HTTPS://Check.Example/x ", "rules": [
             {"rule-set-url": "ftp://rules.example/ads"}, {"rule-set-url": null},
             {"domains": "ads.example", "network": "tcp", "outbound": "block"}]})",
         true},
        {"a member the document does not have", R"({"log-output": "/etc/cron.d/quil"})", false},
        {"the stand-in's fault switches", R"({"stand-in-faults": {"exit-on": ["Stop"]}})", false},
        {"an unknown member of the TLS tricks", R"({"tls-tricks": {"key-log-file": "/k"}})", false},
        {"an unknown member of a WARP block", R"({"warp2": {"program": "/tmp/wg"}})", false},
        {"an unknown member of a rule", R"({"rules": [{"rule-set-path": "/r.srs"}]})", false},
        {"a file as the connection test", R"({"connection-test-url": "file:///etc/shadow"})",
         false},
        {"a path as the connection test", R"({"connection-test-url": "/etc/shadow"})", false},
        {"a number as the connection test", R"({"connection-test-url": 5})", false},
        {"a rule set read from a file", R"({"rules": [{"rule-set-url": "file:/r.srs"}]})", false},
        {"a WARP block that is a text", R"({"warp": "/etc/wg.json"})", false},
        {"rules that are no list", R"({"rules": {"rule-set-url": "/r.srs"}})", false},
        {"a list", "[]", false},
        {"no JSON", "{", false},
        {"nesting deeper than the store takes",
         R"({"rules": )" + std::string(20, '[') + std::string(20, ']') + "}", false},
    };
    const auto worker = CallScope::worker("/var/lib/helper/session");
    const auto inApp = CallScope::inApp();
    for (const auto& [name, json, taken] : cases) {
        const auto verdict = worker.admitsOptions(json);
        EXPECT_EQ(verdict.has_value(), taken) << name;
        // An admitted document has no error to read, so the message is looked at only after a
        // refusal.
        if (!verdict) {
            EXPECT_TRUE(verdict.error().starts_with("ChangeNimbrelSettings refused: "))
                << verdict.error();
            // The caller's text stays out: refusals are logged.
            EXPECT_EQ(verdict.error().find('/'), std::string::npos) << verdict.error();
        }
        // Holds even for "{", which is no JSON at all, so the in-app scope does not look at the
        // document before admitting it.
        EXPECT_TRUE(inApp.admitsOptions(json)) << name;
    }
}

}  // namespace
}  // namespace nimbrel
