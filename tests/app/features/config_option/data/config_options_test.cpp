/*
 * Checks how single preference cells combine into one option document, and how writes to those
 * cells reach the store. The fixture puts an in-memory store under a real container; tests seed
 * it, read the document, or update cells through their notifiers and then inspect both sides.
 * Stored values are decoded leniently, with unusable ones replaced by a fallback, while updates
 * are validated before anything is written.
 */
#include "app/features/config_option/data/config_options.h"

#include "app/core/container/container.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "tests/support/async_test_util.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::InMemoryKeyValueStore;
using Values = QMap<QString, PreferenceValue>;

// Holds one store and one container at a time; a test may call load() repeatedly to start over
// with other stored values.
class ConfigOptionsTest : public ::testing::Test {
protected:
    void load(Values values = {}) {
        // The old container goes first, so no cell built on the previous store survives into the
        // new setup.
        m_container.reset();
        m_store = std::make_shared<InMemoryKeyValueStore>(std::move(values));
        m_container = std::make_unique<Container>(
            ContainerOptions{.overrides = {sharedPreferencesProvider.overrideWithValue(m_store)}});
        // The store provider is asynchronous, and the option cells read later depend on its
        // finished value.
        test::waitReady(m_container->future(sharedPreferencesProvider));
    }
    // Reads through the container on each call, so a document taken after an update shows the new
    // cell values.
    SingboxConfigOption document() { return m_container->read(ConfigOptions::singboxConfigOptions); }

    // Shared with the container so tests can look at raw stored values. It is declared first, so
    // the container is destroyed before this reference is dropped.
    std::shared_ptr<InMemoryKeyValueStore> m_store;
    std::unique_ptr<Container> m_container;
};

TEST_F(ConfigOptionsTest, AnEmptyStoreGivesTheDefaultDocument) {
    load();
    // Both accounts start from the same defaults, so one value serves for warp and warp2 below.
    const SingboxWarpOption warp{
        .enable = false,
        .mode = WarpDetourMode::warpOverProxy,
        .cleanIp = QStringLiteral("auto"),
        .cleanPort = 0,
        .noise = {1, 3},
        .noiseSize = {10, 30},
        .noiseDelay = {10, 30},
        .noiseMode = QStringLiteral("m4"),
    };
    const SingboxConfigOption expected{
        .region = QStringLiteral("other"),
        .balancerStrategy = BalancerStrategy::roundRobin,
        .logLevel = CoreLogLevel::warn,
        .ipv6Mode = IPv6Mode::disable,
        .remoteDnsAddress = QStringLiteral("tcp://8.8.8.8"),
        .remoteDnsDomainStrategy = DomainStrategy::automatic,
        .directDnsAddress = QStringLiteral("1.1.1.1"),
        .directDnsDomainStrategy = DomainStrategy::automatic,
        .mixedPort = 24880,
        .tproxyPort = 24881,
        .directPort = 24883,
        .redirectPort = 24882,
        .tunImplementation = TunImplementation::gvisor,
        .mtu = 9000,
        .strictRoute = true,
        .connectionTestUrl = QStringLiteral("http://connectivity-check.quilvpn.example/hotspot-detect.html"),
        .urlTestInterval = 600s,
        .enableClashApi = true,
        .clashApiPort = 16756,
        .enableTun = true,
        .setSystemProxy = false,
        .independentDnsCache = true,
        .tlsTricks = {.fragmentSize = {10, 30}, .fragmentSleep = {2, 8}, .paddingSize = {1, 1500}},
        .warp = warp,
        .warp2 = warp,
    };
    // The indented JSON comparison makes a differing field readable in the failure output; the
    // comparison after it covers the objects themselves.
    EXPECT_EQ(document().toJson().dump(1), expected.toJson().dump(1));
    EXPECT_EQ(document(), expected);
}

TEST_F(ConfigOptionsTest, StoredValuesAndTheirFallbacks) {
    // Each row stores a single key and checks the fields derived from it. Unknown names fall back
    // to the default and matching is exact: "debug" is accepted, while "DEBUG" gives warn. Numbers
    // are range checked, so warp-port 70000 becomes 0 and mixed-port 0 becomes 24880. An empty
    // string depends on the option: for warp-noise it is a valid empty range, but for
    // tls-fragment-size it means the default 10 to 30. The warp mode and port reach both accounts,
    // whereas license keys and account ids stay separate.
    const struct {
        const char* key;
        PreferenceValue stored;
        std::function<bool(const SingboxConfigOption&)> holds;
    } cases[] = {
        {"service-mode", QStringLiteral("system-proxy"), [](auto& d) { return !d.enableTun && d.setSystemProxy; }},
        {"service-mode", QStringLiteral("proxy"), [](auto& d) { return !d.enableTun && !d.setSystemProxy; }},
        {"service-mode", QStringLiteral("vpn"), [](auto& d) { return d.enableTun && !d.setSystemProxy; }},
        {"service-mode", QStringLiteral("tun"), [](auto& d) { return d.enableTun && !d.setSystemProxy; }},
        {"ipv6-mode", QStringLiteral("prefer_ipv6"), [](auto& d) { return d.ipv6Mode == IPv6Mode::prefer; }},
        {"ipv6-mode", QStringLiteral("enable"), [](auto& d) { return d.ipv6Mode == IPv6Mode::disable; }},
        {"log-level", QStringLiteral("debug"), [](auto& d) { return d.logLevel == CoreLogLevel::debug; }},
        {"log-level", QStringLiteral("DEBUG"), [](auto& d) { return d.logLevel == CoreLogLevel::warn; }},
        {"remote-dns-domain-strategy", QStringLiteral("ipv4_only"),
         [](auto& d) { return d.remoteDnsDomainStrategy == DomainStrategy::ipv4Only; }},
        {"remote-dns-domain-strategy", QStringLiteral("ipv4Only"),
         [](auto& d) { return d.remoteDnsDomainStrategy == DomainStrategy::automatic; }},
        {"warp-detour-mode", QStringLiteral("proxyOverWarp"),
         [](auto& d) { return d.warp.mode == WarpDetourMode::proxyOverWarp && d.warp2.mode == d.warp.mode; }},
        {"warp-port", qint64(0), [](auto& d) { return d.warp.cleanPort == 0; }},
        {"warp-port", qint64(70000), [](auto& d) { return d.warp.cleanPort == 0; }},
        {"warp-port", qint64(2408), [](auto& d) { return d.warp.cleanPort == 2408 && d.warp2.cleanPort == 2408; }},
        {"mixed-port", qint64(0), [](auto& d) { return d.mixedPort == 24880; }},
        {"mixed-port", true, [](auto& d) { return d.mixedPort == 24880; }},
        {"url-test-interval", qint64(90), [](auto& d) { return d.urlTestInterval == 90s; }},
        {"connection-test-url", QStringLiteral("   "),
         [](auto& d) { return d.connectionTestUrl.endsWith(QStringLiteral("/hotspot-detect.html")); }},
        {"remote-dns-address", QStringLiteral(""), [](auto& d) { return d.remoteDnsAddress == "tcp://8.8.8.8"; }},
        {"warp-noise", QStringLiteral(""), [](auto& d) { return d.warp.noise == OptionalRange{}; }},
        {"tls-fragment-size", QStringLiteral(""),
         [](auto& d) { return d.tlsTricks.fragmentSize == OptionalRange{10, 30}; }},
        {"tls-fragment-size", QStringLiteral("5-9"),
         [](auto& d) { return d.tlsTricks.fragmentSize == OptionalRange{5, 9}; }},
        {"warp2s-license-key", QStringLiteral("L2"),
         [](auto& d) { return d.warp2.licenseKey == "L2" && d.warp.licenseKey.isEmpty(); }},
        {"warp-account-id", QStringLiteral("A1"),
         [](auto& d) { return d.warp.accountId == "A1" && d.warp2.accountId.isEmpty(); }},
    };
    for (const auto& c : cases) {
        // A fresh store and container per row keep an earlier row's value from leaking into this
        // one.
        load({{QString::fromLatin1(c.key), c.stored}});
        test::LogCapture quiet;
        // The stored kind is printed because a key can appear with different types, such as
        // mixed-port with 0 and with true.
        EXPECT_TRUE(c.holds(document())) << c.key << " " << preferenceKindName(c.stored).toStdString();
    }
}

TEST_F(ConfigOptionsTest, DirectDnsDefaultFollowsTheRegionOnceAndAStoredValueWins) {
    load({{QStringLiteral("region"), QStringLiteral("cn")}});
    EXPECT_EQ(document().region, QStringLiteral("cn"));
    EXPECT_EQ(document().directDnsAddress, QStringLiteral("223.5.5.5"));
    // The address chosen for cn stays in place after the region changes, although the document's
    // region and the store both follow the update.
    test::runTask(m_container->notifier(ConfigOptions::region)->update(Region::ru));
    EXPECT_EQ(m_store->values().value(QStringLiteral("region")), PreferenceValue(QStringLiteral("ru")));
    EXPECT_EQ(document().region, QStringLiteral("ru"));
    EXPECT_EQ(document().directDnsAddress, QStringLiteral("223.5.5.5"));

    // An explicitly stored address takes precedence over the one the region would select.
    load({{QStringLiteral("region"), QStringLiteral("cn")},
          {QStringLiteral("direct-dns-address"), QStringLiteral("udp://9.9.9.9")}});
    EXPECT_EQ(document().directDnsAddress, QStringLiteral("udp://9.9.9.9"));
}

TEST_F(ConfigOptionsTest, UpdatesStoreTheirFormsAndRebuildTheDocument) {
    load();
    // Reading once before the updates means the document already exists, so the later read proves
    // that it is rebuilt rather than built for the first time.
    EXPECT_EQ(document().mixedPort, 24880);
    test::runTask(m_container->notifier(ConfigOptions::mixedPort)->update(30000));
    test::runTask(m_container->notifier(ConfigOptions::serviceMode)->update(ServiceMode::systemProxy));
    // The interval is stored in whole seconds: 90500 ms becomes 90, and the remaining half second
    // is lost.
    test::runTask(m_container->notifier(ConfigOptions::urlTestInterval)->update(90500ms));
    test::runTask(m_container->notifier(ConfigOptions::tlsPaddingSize)->update(OptionalRange{3, 7}));
    test::runTask(m_container->notifier(ConfigOptions::tunImplementation)->update(TunImplementation::mixed));

    const auto& stored = m_store->values();
    // The comparison covers the stored type as well as the value, so the port has to be kept as a
    // 64-bit integer.
    EXPECT_EQ(stored.value(QStringLiteral("mixed-port")), PreferenceValue(qint64(30000)));
    // Enums are stored under their textual names and ranges as "from-to", the same forms the
    // loading test reads back.
    EXPECT_EQ(stored.value(QStringLiteral("service-mode")), PreferenceValue(QStringLiteral("system-proxy")));
    EXPECT_EQ(stored.value(QStringLiteral("url-test-interval")), PreferenceValue(qint64(90)));
    EXPECT_EQ(stored.value(QStringLiteral("tls-padding-size")), PreferenceValue(QStringLiteral("3-7")));
    EXPECT_EQ(stored.value(QStringLiteral("tun-implementation")), PreferenceValue(QStringLiteral("mixed")));

    const SingboxConfigOption now = document();
    EXPECT_EQ(now.mixedPort, 30000);
    // The single service mode drives two flags: system-proxy turns the proxy on and the tunnel
    // off.
    EXPECT_TRUE(now.setSystemProxy);
    EXPECT_FALSE(now.enableTun);
    EXPECT_EQ(now.tlsTricks.paddingSize, (OptionalRange{3, 7}));
    EXPECT_EQ(now.tunImplementation, TunImplementation::mixed);
}

TEST_F(ConfigOptionsTest, ChecksRefuseInvalidWritesAndSecretsStayOutOfTheLog) {
    load();
    // Capturing starts before the first update, so messages from refused writes are searched as
    // well as those from the secret ones.
    test::LogCapture capture;
    // These values lie just outside 1 to 65535, or below zero. Writing 0 to the warp port is
    // refused even though a stored 0 reads back as 0.
    for (int refused : {0, 65536, -1}) {
        test::runTask(m_container->notifier(ConfigOptions::warpPort)->update(refused));
        test::runTask(m_container->notifier(ConfigOptions::mixedPort)->update(refused));
    }
    test::runTask(m_container->notifier(ConfigOptions::connectionTestUrl)->update(QStringLiteral("not a url")));
    test::runTask(m_container->notifier(ConfigOptions::directDnsAddress)->update(QStringLiteral(" ")));
    // Six port updates and two text updates were refused, and none reached the store. The reads
    // below confirm that the cells kept their defaults too.
    EXPECT_EQ(m_store->writes(), 0);
    EXPECT_EQ(document().mixedPort, 24880);
    EXPECT_EQ(document().directDnsAddress, QStringLiteral("1.1.1.1"));

    // Both values share the marker SECRET, so the one search at the end covers both; they must
    // still arrive unchanged in the document.
    test::runTask(m_container->notifier(ConfigOptions::warpLicenseKey)->update(QStringLiteral("lic-SECRET")));
    test::runTask(m_container->notifier(ConfigOptions::warp2AccessToken)->update(QStringLiteral("tok-SECRET")));
    EXPECT_EQ(document().warp.licenseKey, QStringLiteral("lic-SECRET"));
    EXPECT_EQ(document().warp2.accessToken, QStringLiteral("tok-SECRET"));
    EXPECT_EQ(m_store->values().value(QStringLiteral("warp2-access-token")), PreferenceValue(QStringLiteral("tok-SECRET")));
    EXPECT_FALSE(capture.contains(QStringLiteral("SECRET")));
}

}  // namespace
}  // namespace quil
