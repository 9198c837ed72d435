/*
 * Converts the core option document between its record and JSON, and gives the record a text form
 * and a hash. Each of the four functions lists the fields by hand, so a new field has to be added
 * to each. toJson and fromJson must agree on keys and value forms, because the reader refuses a
 * missing key. Rules, TLS tricks and the two warp sections convert themselves and are only placed
 * here.
 */
#include "app/singbox/model/singbox_config_option.h"

#include "app/singbox/model/option_hash.h"
#include "app/singbox/model/option_json_reader.h"
#include "app/singbox/model/option_text.h"

#include <QStringList>

namespace quil {

namespace {

// Keeps the array's order. An exception from one element leaves the function, so a partial list is
// never returned.
QList<SingboxRule> rulesFromJson(const nlohmann::ordered_json& array) {
    QList<SingboxRule> rules;
    rules.reserve(qsizetype(array.size()));
    for (const auto& element : array) {
        rules.append(SingboxRule::fromJson(element));
    }
    return rules;
}

// Two rules print as "[first, second]" and an empty list as "[]".
QString rulesText(const QList<SingboxRule>& rules) {
    QStringList items;
    for (const auto& rule : rules) {
        items << rule.toString();
    }
    return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

// ordered_json keeps insertion order, so the order of these statements is the order of keys in the
// output. fromJson finds members by key and does not depend on it.
nlohmann::ordered_json SingboxConfigOption::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["region"] = region.toStdString();
    json["balancer-strategy"] = enumWire(balancerStrategy).toStdString();
    json["block-ads"] = blockAds;
    json["use-xray-core-when-possible"] = useXrayCoreWhenPossible;
    json["execute-config-as-is"] = executeConfigAsIs;
    json["log-level"] = enumWire(logLevel).toStdString();
    json["resolve-destination"] = resolveDestination;
    // Enumerations are written by wire value because fromJson looks them up that way:
    // IPv6Mode::disable goes out as "ipv4_only" and comes back as disable. enumName would write
    // "disable", which the reader rejects.
    json["ipv6-mode"] = enumWire(ipv6Mode).toStdString();
    json["remote-dns-address"] = remoteDnsAddress.toStdString();
    json["remote-dns-domain-strategy"] = enumWire(remoteDnsDomainStrategy).toStdString();
    json["direct-dns-address"] = directDnsAddress.toStdString();
    json["direct-dns-domain-strategy"] = enumWire(directDnsDomainStrategy).toStdString();
    json["mixed-port"] = mixedPort;
    json["tproxy-port"] = tproxyPort;
    json["direct-port"] = directPort;
    json["redirect-port"] = redirectPort;
    json["tun-implementation"] = enumWire(tunImplementation).toStdString();
    json["mtu"] = mtu;
    json["strict-route"] = strictRoute;
    json["connection-test-url"] = connectionTestUrl.toStdString();
    // fromJson reads this key as a number of seconds and drops any fraction, so both sides must
    // keep that unit: 600 is read as 600000 ms.
    json["url-test-interval"] = IntervalInSecondsConverter::toJson(urlTestInterval);
    json["enable-clash-api"] = enableClashApi;
    json["clash-api-port"] = clashApiPort;
    json["enable-tun"] = enableTun;
    json["set-system-proxy"] = setSystemProxy;
    json["bypass-lan"] = bypassLan;
    json["allow-connection-from-lan"] = allowConnectionFromLan;
    json["enable-fake-dns"] = enableFakeDns;
    json["independent-dns-cache"] = independentDnsCache;
    // Starts as an explicit array so that no rules gives []. A default-constructed value would be
    // null, which the reader treats as a missing key.
    nlohmann::ordered_json ruleArray = nlohmann::ordered_json::array();
    for (const auto& rule : rules) {
        ruleArray.push_back(rule.toJson());
    }
    // Moving spares a copy of the whole array; ruleArray is not used afterwards.
    json["rules"] = std::move(ruleArray);
    json["tls-tricks"] = tlsTricks.toJson();
    // Both warp sections have the same form, so only the key tells them apart; fromJson must pair
    // the same keys with the same fields.
    json["warp"] = warp.toJson();
    json["warp2"] = warp2.toJson();
    return json;
}

SingboxConfigOption SingboxConfigOption::fromJson(const nlohmann::ordered_json& json) {
    // The name ends up in messages, as in: option document: "mtu" of the document is missing. The
    // reader only refers to json, which is enough as it lives no longer than this call.
    const OptionJsonReader in(json, QStringLiteral("the document"));
    // Designated initialisers must follow the declaration order of the members and are evaluated
    // in that order. With several bad keys the first one in this list is therefore the one
    // reported, and the exception means that no half-filled record is returned.
    return {
        .region = in.text("region"),
        .balancerStrategy = in.enumeration<BalancerStrategy>("balancer-strategy"),
        .blockAds = in.boolean("block-ads"),
        .useXrayCoreWhenPossible = in.boolean("use-xray-core-when-possible"),
        .executeConfigAsIs = in.boolean("execute-config-as-is"),
        .logLevel = in.enumeration<CoreLogLevel>("log-level"),
        .resolveDestination = in.boolean("resolve-destination"),
        .ipv6Mode = in.enumeration<IPv6Mode>("ipv6-mode"),
        .remoteDnsAddress = in.text("remote-dns-address"),
        .remoteDnsDomainStrategy = in.enumeration<DomainStrategy>("remote-dns-domain-strategy"),
        .directDnsAddress = in.text("direct-dns-address"),
        .directDnsDomainStrategy = in.enumeration<DomainStrategy>("direct-dns-domain-strategy"),
        .mixedPort = in.integer("mixed-port"),
        .tproxyPort = in.integer("tproxy-port"),
        .directPort = in.integer("direct-port"),
        .redirectPort = in.integer("redirect-port"),
        .tunImplementation = in.enumeration<TunImplementation>("tun-implementation"),
        .mtu = in.integer("mtu"),
        .strictRoute = in.boolean("strict-route"),
        .connectionTestUrl = in.text("connection-test-url"),
        .urlTestInterval = in.seconds("url-test-interval"),
        .enableClashApi = in.boolean("enable-clash-api"),
        .clashApiPort = in.integer("clash-api-port"),
        .enableTun = in.boolean("enable-tun"),
        .setSystemProxy = in.boolean("set-system-proxy"),
        .bypassLan = in.boolean("bypass-lan"),
        .allowConnectionFromLan = in.boolean("allow-connection-from-lan"),
        .enableFakeDns = in.boolean("enable-fake-dns"),
        .independentDnsCache = in.boolean("independent-dns-cache"),
        .rules = rulesFromJson(in.array("rules")),
        .tlsTricks = SingboxTlsTricks::fromJson(in.object("tls-tricks")),
        .warp = SingboxWarpOption::fromJson(in.object("warp")),
        .warp2 = SingboxWarpOption::fromJson(in.object("warp2")),
    };
}

// Field names here are the C++ ones, not the JSON keys, and enumerations print by name: logLevel
// gives "logLevel: LogLevel.warn" where the JSON has "warn". The rules and nested records are
// turned into text first and added as plain strings. A value that must not be shown needs
// addSecret instead of add.
QString SingboxConfigOption::toString() const {
    return OptionText("SingboxConfigOption")
        .add("region", region)
        .add("balancerStrategy", balancerStrategy)
        .add("blockAds", blockAds)
        .add("useXrayCoreWhenPossible", useXrayCoreWhenPossible)
        .add("executeConfigAsIs", executeConfigAsIs)
        .add("logLevel", logLevel)
        .add("resolveDestination", resolveDestination)
        .add("ipv6Mode", ipv6Mode)
        .add("remoteDnsAddress", remoteDnsAddress)
        .add("remoteDnsDomainStrategy", remoteDnsDomainStrategy)
        .add("directDnsAddress", directDnsAddress)
        .add("directDnsDomainStrategy", directDnsDomainStrategy)
        .add("mixedPort", mixedPort)
        .add("tproxyPort", tproxyPort)
        .add("directPort", directPort)
        .add("redirectPort", redirectPort)
        .add("tunImplementation", tunImplementation)
        .add("mtu", mtu)
        .add("strictRoute", strictRoute)
        .add("connectionTestUrl", connectionTestUrl)
        .add("urlTestInterval", urlTestInterval)
        .add("enableClashApi", enableClashApi)
        .add("clashApiPort", clashApiPort)
        .add("enableTun", enableTun)
        .add("setSystemProxy", setSystemProxy)
        .add("bypassLan", bypassLan)
        .add("allowConnectionFromLan", allowConnectionFromLan)
        .add("enableFakeDns", enableFakeDns)
        .add("independentDnsCache", independentDnsCache)
        .add("rules", rulesText(rules))
        .add("tlsTricks", tlsTricks.toString())
        .add("warp", warp.toString())
        .add("warp2", warp2.toString())
        .toString();
}

}  // namespace quil

// Equal options must give equal hashes, so a field belongs here only if equality compares it. As
// the operator is noexcept, an exception from any hash called below would end the program.
std::size_t std::hash<quil::SingboxConfigOption>::operator()(
    const quil::SingboxConfigOption& o) const noexcept {
    quil::OptionHash hash;
    // The order of the arguments is part of the result, which helps keep apart records that differ
    // only in which of two neighbouring flags is set.
    hash.add(o.region, o.balancerStrategy, o.blockAds, o.useXrayCoreWhenPossible,
             o.executeConfigAsIs, o.logLevel, o.resolveDestination, o.ipv6Mode,
             o.remoteDnsAddress, o.remoteDnsDomainStrategy, o.directDnsAddress,
             o.directDnsDomainStrategy, o.mixedPort, o.tproxyPort, o.directPort, o.redirectPort,
             o.tunImplementation, o.mtu, o.strictRoute, o.connectionTestUrl, o.urlTestInterval,
             o.enableClashApi, o.clashApiPort, o.enableTun, o.setSystemProxy, o.bypassLan,
             o.allowConnectionFromLan, o.enableFakeDns, o.independentDnsCache);
    // Rules are mixed in one by one, so their order counts too, and an empty list adds nothing to
    // the seed.
    for (const auto& rule : o.rules) {
        hash.add(rule);
    }
    // These records, like each rule above, take the last branch of hashOf and so need std::hash
    // specialisations of their own. Mixing warp before warp2 generally gives another hash when the
    // two are swapped.
    return hash.add(o.tlsTricks, o.warp, o.warp2).value();
}
