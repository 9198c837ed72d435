/*
 * Defines the registry of stored core options and the provider that assembles them into one
 * SingboxConfigOption. Small factory functions create the preference cells, each with a cell name,
 * a storage key, a default and, where needed, a validator or a mapping to the stored form. Reading
 * singboxConfigOptions runs assemble, which watches the cells and derives a few fields instead of
 * copying them. Data flows one way, from cells to document; nothing here writes a cell. Keys and
 * stored text forms are what users already have on disk, so changing either loses their saved
 * values.
 */
#include "app/features/config_option/data/config_options.h"

#include "app/core/container/container.h"
#include "app/core/utils/validators.h"

namespace quil {

namespace {

using namespace std::chrono_literals;

// T is the type the app works with and S the type kept in the store. They differ for enums, ranges
// and the test interval, which therefore need a mapFrom and mapTo pair; ints, flags and texts are
// stored as they are.
template <typename T, typename S = T>
using Pref = PreferencesNotifier<T, S>;

// isPort judges text, so the number is turned into decimal digits first: 24880 is checked as
// "24880".
bool portCheck(const int& port) {
    return isPort(QString::number(port));
}

// Text made only of whitespace counts as blank. The check trims a copy, so the value itself keeps
// any surrounding spaces.
bool notBlank(const QString& text) {
    return !text.trimmed().isEmpty();
}

// Stores an enum under the text enumName gives it and looks it up again with enumByName. Stored
// text that matches no value throws an ArgumentError quoting it, rather than silently picking a
// value. Changing a name in the enum therefore strands values already saved under the old one.
template <OptionEnum E>
ConfigOptions::Cell<E, QString> storedByName(const char* name, const char* key, E defaultValue) {
    return Pref<E, QString>::create(
        QString::fromLatin1(name), QString::fromLatin1(key), defaultValue,
        {.mapFrom =
             [](const QString& stored) {
                 if (const auto value = enumByName<E>(stored)) {
                     return *value;
                 }
                 throw ArgumentError(QStringLiteral("No enum value with that name: \"%1\"").arg(stored));
             },
         .mapTo = [](const E& value) { return enumName(value); }});
}

// Like storedByName, but the stored text is the enum's wire form. Which of the two factories a
// cell uses is part of its storage format: switching it makes saved values unreadable wherever
// name and wire form differ. Unmatched text throws a StateError, which does not quote the text.
template <OptionEnum E>
ConfigOptions::Cell<E, QString> storedByText(const char* name, const char* key, E defaultValue) {
    return Pref<E, QString>::create(
        QString::fromLatin1(name), QString::fromLatin1(key), defaultValue,
        {.mapFrom =
             [](const QString& stored) {
                 if (const auto value = enumByWire<E>(stored)) {
                     return *value;
                 }
                 throw StateError(QStringLiteral("No element"));
             },
         .mapTo = [](const E& value) { return enumWire(value); }});
}

// The validator belongs to the cell, so a port option made here is checked by the same rule
// whichever screen or import sets it.
ConfigOptions::IntCell port(const char* name, const char* key, int defaultValue) {
    return Pref<int>::create(QString::fromLatin1(name), QString::fromLatin1(key), defaultValue,
                                 {.validator = &portCheck});
}

// A flag needs no mapping or validator, since the stored type is bool itself.
ConfigOptions::BoolCell flag(const char* name, const char* key, bool defaultValue) {
    return Pref<bool>::create(QString::fromLatin1(name), QString::fromLatin1(key), defaultValue);
}

// Plain secrecy is the default, so an option holding credentials has to ask for secret, which the
// secret helper does. No validator is attached; cells that need one call create directly. Names,
// keys and defaults are read as Latin-1, so keep these literals to ASCII.
ConfigOptions::TextCell text(const char* name, const char* key, const char* defaultValue,
                             PreferenceSecrecy secrecy = PreferenceSecrecy::plain) {
    return Pref<QString>::create(QString::fromLatin1(name), QString::fromLatin1(key),
                                     QString::fromLatin1(defaultValue), {.secrecy = secrecy});
}

// For credentials: marks the cell secret so that a caller cannot forget the argument.
ConfigOptions::TextCell secret(const char* name, const char* key) {
    return text(name, key, "", PreferenceSecrecy::secret);
}

// Spelled out as an enum so that the call sites say whether an empty range is acceptable, where a
// bare true or false would not.
enum class EmptyRange { refused, allowed };

// Keeps a range as one text: format writes it and parse reads it back. The empty setting affects
// reading only, through the flag handed to parse; mapTo formats whatever range it is given.
ConfigOptions::RangeCell range(const char* name, const char* key, OptionalRange defaultValue,
                               EmptyRange empty) {
    // Captured by value below, because the mapping outlives this call.
    const bool allowEmpty = empty == EmptyRange::allowed;
    return Pref<OptionalRange, QString>::create(
        QString::fromLatin1(name), QString::fromLatin1(key), defaultValue,
        {.mapFrom = [allowEmpty](const QString& stored) { return OptionalRange::parse(stored, allowEmpty); },
         .mapTo = [](const OptionalRange& value) { return value.format(); }});
}

// Builds one of the document's two WARP blocks. Only the four account cells passed in differ
// between them; the switch, mode, address, port and noise settings are read from the same cells
// for both, so turning enableWarp on enables both blocks at once.
SingboxWarpOption warpBlock(const CellRef& ref, const ConfigOptions::TextCell& licenseKey,
                            const ConfigOptions::TextCell& accountId,
                            const ConfigOptions::TextCell& accessToken,
                            const ConfigOptions::TextCell& wireguardConfig) {
    return {
        .enable = ref.watch(ConfigOptions::enableWarp),
        .mode = ref.watch(ConfigOptions::warpDetourMode),
        .wireguardConfig = ref.watch(wireguardConfig),
        .licenseKey = ref.watch(licenseKey),
        .accountId = ref.watch(accountId),
        .accessToken = ref.watch(accessToken),
        .cleanIp = ref.watch(ConfigOptions::warpCleanIp),
        .cleanPort = ref.watch(ConfigOptions::warpPort),
        .noise = ref.watch(ConfigOptions::warpNoise),
        .noiseSize = ref.watch(ConfigOptions::warpNoiseSize),
        .noiseDelay = ref.watch(ConfigOptions::warpNoiseDelay),
        .noiseMode = ref.watch(ConfigOptions::warpNoiseMode),
    };
}

// Produces the whole document from the cells. Using watch rather than read ties the document to
// each option, so a change to one leads to a new document. A new option must be added here as well
// as defined below: a field left out of the initializer compiles and just keeps its default. The
// fields must stay in the order the struct declares them.
SingboxConfigOption assemble(CellRef ref) {
    using C = ConfigOptions;
    // Watched once because two fields derive from it. The tun mode gives enableTun true and
    // setSystemProxy false, systemProxy gives the reverse, and any other mode leaves both false,
    // so the two are never on together.
    const ServiceMode serviceMode = ref.watch(C::serviceMode);
    return {
        .region = enumName(ref.watch(C::region)),
        .balancerStrategy = ref.watch(C::balancerStrategy),
        .blockAds = ref.watch(C::blockAds),
        .useXrayCoreWhenPossible = ref.watch(C::useXrayCoreWhenPossible),
        .executeConfigAsIs = false,
        .logLevel = ref.watch(C::logLevel),
        .resolveDestination = ref.watch(C::resolveDestination),
        .ipv6Mode = ref.watch(C::ipv6Mode),
        .remoteDnsAddress = ref.watch(C::remoteDnsAddress),
        .remoteDnsDomainStrategy = ref.watch(C::remoteDnsDomainStrategy),
        .directDnsAddress = ref.watch(C::directDnsAddress),
        .directDnsDomainStrategy = ref.watch(C::directDnsDomainStrategy),
        .mixedPort = ref.watch(C::mixedPort),
        .tproxyPort = ref.watch(C::tproxyPort),
        .directPort = ref.watch(C::directPort),
        .redirectPort = ref.watch(C::redirectPort),
        .tunImplementation = ref.watch(C::tunImplementation),
        .mtu = ref.watch(C::mtu),
        .strictRoute = ref.watch(C::strictRoute),
        .connectionTestUrl = ref.watch(C::connectionTestUrl),
        .urlTestInterval = ref.watch(C::urlTestInterval),
        .enableClashApi = ref.watch(C::enableClashApi),
        .clashApiPort = ref.watch(C::clashApiPort),
        .enableTun = serviceMode == ServiceMode::tun,
        .setSystemProxy = serviceMode == ServiceMode::systemProxy,
        .bypassLan = ref.watch(C::bypassLan),
        .allowConnectionFromLan = ref.watch(C::allowConnectionFromLan),
        .enableFakeDns = ref.watch(C::enableFakeDns),
        .independentDnsCache = ref.watch(C::independentDnsCache),
        .rules = {},
        .tlsTricks = {.enableFragment = ref.watch(C::enableTlsFragment),
                      .fragmentSize = ref.watch(C::tlsFragmentSize),
                      .fragmentSleep = ref.watch(C::tlsFragmentSleep),
                      .mixedSniCase = ref.watch(C::enableTlsMixedSniCase),
                      .enablePadding = ref.watch(C::enableTlsPadding),
                      .paddingSize = ref.watch(C::tlsPaddingSize)},
        .warp = warpBlock(ref, C::warpLicenseKey, C::warpAccountId, C::warpAccessToken,
                          C::warpWireguardConfig),
        .warp2 = warpBlock(ref, C::warp2LicenseKey, C::warp2AccountId, C::warp2AccessToken,
                           C::warp2WireguardConfig),
    };
}

}  // namespace

// The log level is stored by name, and the default lets warnings through without the chattier
// levels.
const ConfigOptions::Cell<CoreLogLevel, QString> ConfigOptions::logLevel =
    storedByName("logLevel", "log-level", CoreLogLevel::warn);
// This default and the next three run from 24880 to 24883, so no two of these ports collide out of
// the box.
const ConfigOptions::IntCell ConfigOptions::mixedPort = port("mixedPort", "mixed-port", 24880);
const ConfigOptions::IntCell ConfigOptions::tproxyPort = port("tproxyPort", "tproxy-port", 24881);
const ConfigOptions::IntCell ConfigOptions::redirectPort = port("redirectPort", "redirect-port", 24882);
const ConfigOptions::IntCell ConfigOptions::directPort = port("directPort", "direct-port", 24883);
const ConfigOptions::IntCell ConfigOptions::clashApiPort = port("clashApiPort", "clash-api-port", 16756);
const ConfigOptions::BoolCell ConfigOptions::enableClashApi =
    flag("enableClashApi", "enable-clash-api", true);
// Held in milliseconds but stored as whole seconds: the default of 600s is written as 600 and read
// back as 600 seconds.
const ConfigOptions::Cell<std::chrono::milliseconds, int> ConfigOptions::urlTestInterval =
    Pref<std::chrono::milliseconds, int>::create(
        QStringLiteral("urlTestInterval"), QStringLiteral("url-test-interval"), 600s,
        {.mapFrom = [](const int& seconds) -> std::chrono::milliseconds { return std::chrono::seconds(seconds); },
         .mapTo = [](const std::chrono::milliseconds& value) {
             // The cast drops any part of a second, so 1500 ms is stored as 1 and comes back as
             // 1000 ms. Values below a second are stored as 0.
             return int(std::chrono::duration_cast<std::chrono::seconds>(value).count());
         }});
// A connectivity check page over plain HTTP, on the project's placeholder host until the
// deployment names its own; a stored value wins.
const ConfigOptions::TextCell ConfigOptions::connectionTestUrl = Pref<QString>::create(
    QStringLiteral("connectionTestUrl"), QStringLiteral("connection-test-url"),
    QStringLiteral("http://connectivity-check.quilvpn.example/hotspot-detect.html"),
    {.validator = [](const QString& url) { return notBlank(url) && isUrl(url); }});
const ConfigOptions::BoolCell ConfigOptions::strictRoute = flag("strictRoute", "strict-route", true);
const ConfigOptions::IntCell ConfigOptions::mtu =
    Pref<int>::create(QStringLiteral("mtu"), QStringLiteral("mtu"), 9000);
const ConfigOptions::Cell<TunImplementation, QString> ConfigOptions::tunImplementation =
    storedByName("tunImplementation", "tun-implementation", TunImplementation::gvisor);
// Stored by wire form, as is its remote counterpart, so the two strategies accept the same stored
// texts.
const ConfigOptions::Cell<DomainStrategy, QString> ConfigOptions::directDnsDomainStrategy =
    storedByText("directDnsDomainStrategy", "direct-dns-domain-strategy", DomainStrategy::automatic);
const ConfigOptions::TextCell ConfigOptions::directDnsAddress = Pref<QString>::create(
    QStringLiteral("directDnsAddress"), QStringLiteral("direct-dns-address"), QStringLiteral("1.1.1.1"),
    {.defaultValueFunction =
         [](CellRef ref) -> std::optional<QString> {
             // A later change of region keeps this default: the user may rely on it by now.
             return ref.read(ConfigOptions::region) == Region::cn ? QStringLiteral("223.5.5.5")
                                                                   : QStringLiteral("1.1.1.1");
         },
     .validator = &notBlank});
const ConfigOptions::Cell<DomainStrategy, QString> ConfigOptions::remoteDnsDomainStrategy =
    storedByText("remoteDnsDomainStrategy", "remote-dns-domain-strategy", DomainStrategy::automatic);
// The default carries a scheme while the direct one is a bare address, so both cells check only
// that the text is not blank and leave its form open.
const ConfigOptions::TextCell ConfigOptions::remoteDnsAddress =
    Pref<QString>::create(QStringLiteral("remoteDnsAddress"), QStringLiteral("remote-dns-address"),
                              QStringLiteral("tcp://8.8.8.8"), {.validator = &notBlank});
const ConfigOptions::Cell<IPv6Mode, QString> ConfigOptions::ipv6Mode =
    storedByText("ipv6Mode", "ipv6-mode", IPv6Mode::disable);
const ConfigOptions::BoolCell ConfigOptions::resolveDestination =
    flag("resolveDestination", "resolve-destination", false);
const ConfigOptions::BoolCell ConfigOptions::useXrayCoreWhenPossible =
    flag("useXrayCoreWhenPossible", "use-xray-core-when-possible", false);
const ConfigOptions::BoolCell ConfigOptions::blockAds = flag("blockAds", "block-ads", false);
const ConfigOptions::Cell<BalancerStrategy, QString> ConfigOptions::balancerStrategy =
    storedByText("balancerStrategy", "balancer-strategy", BalancerStrategy::roundRobin);
// Used in two places: assemble puts its enumName into the document as text, and the default of
// directDnsAddress tests it for cn.
const ConfigOptions::Cell<Region, QString> ConfigOptions::region =
    storedByName("region", "region", Region::other);
// Does not appear in the document itself; assemble turns it into enableTun and setSystemProxy.
// With this default the first is true and the second false.
const ConfigOptions::Cell<ServiceMode, QString> ConfigOptions::serviceMode =
    storedByText("serviceMode", "service-mode", ServiceMode::tun);
const ConfigOptions::BoolCell ConfigOptions::bypassLan = flag("bypassLan", "bypass-lan", false);
const ConfigOptions::BoolCell ConfigOptions::allowConnectionFromLan =
    flag("allowConnectionFromLan", "allow-connection-from-lan", false);
const ConfigOptions::BoolCell ConfigOptions::enableFakeDns = flag("enableFakeDns", "enable-fake-dns", false);
const ConfigOptions::BoolCell ConfigOptions::independentDnsCache =
    flag("independentDnsCache", "independent-dns-cache", true);

const ConfigOptions::BoolCell ConfigOptions::enableTlsFragment =
    flag("enableTlsFragment", "enable-tls-fragment", false);
// The TLS ranges refuse an empty text, unlike the WARP noise ranges below.
const ConfigOptions::RangeCell ConfigOptions::tlsFragmentSize =
    range("tlsFragmentSize", "tls-fragment-size", {10, 30}, EmptyRange::refused);
const ConfigOptions::RangeCell ConfigOptions::tlsFragmentSleep =
    range("tlsFragmentSleep", "tls-fragment-sleep", {2, 8}, EmptyRange::refused);
const ConfigOptions::BoolCell ConfigOptions::enableTlsMixedSniCase =
    flag("enableTlsMixedSniCase", "enable-tls-mixed-sni-case", false);
const ConfigOptions::BoolCell ConfigOptions::enableTlsPadding =
    flag("enableTlsPadding", "enable-tls-padding", false);
const ConfigOptions::RangeCell ConfigOptions::tlsPaddingSize =
    range("tlsPaddingSize", "tls-padding-size", {1, 1500}, EmptyRange::refused);

// One switch for both WARP blocks; there is no separate one for the second account.
const ConfigOptions::BoolCell ConfigOptions::enableWarp = flag("enableWarp", "enable-warp", false);
const ConfigOptions::Cell<WarpDetourMode, QString> ConfigOptions::warpDetourMode =
    storedByName("warpDetourMode", "warp-detour-mode", WarpDetourMode::warpOverProxy);
// The licence, account, token and WireGuard cells of both accounts are marked secret. The
// assembled document carries their values too, so keep it out of logs and exports just like the
// cells.
const ConfigOptions::TextCell ConfigOptions::warpLicenseKey = secret("warpLicenseKey", "warp-license-key");
const ConfigOptions::TextCell ConfigOptions::warpAccountId = secret("warpAccountId", "warp-account-id");
const ConfigOptions::TextCell ConfigOptions::warpAccessToken = secret("warpAccessToken", "warp-access-token");
const ConfigOptions::TextCell ConfigOptions::warpWireguardConfig =
    secret("warpWireguardConfig", "warp-wireguard-config");
const ConfigOptions::TextCell ConfigOptions::warpCleanIp = text("warpCleanIp", "warp-clean-ip", "auto");
const ConfigOptions::IntCell ConfigOptions::warpPort = port("warpPort", "warp-port", 0);
// The noise ranges may be empty, so code that uses them has to handle a range without bounds.
// These settings apply to both WARP blocks.
const ConfigOptions::RangeCell ConfigOptions::warpNoise =
    range("warpNoise", "warp-noise", {1, 3}, EmptyRange::allowed);
const ConfigOptions::TextCell ConfigOptions::warpNoiseMode = text("warpNoiseMode", "warp-noise-mode", "m4");
const ConfigOptions::RangeCell ConfigOptions::warpNoiseSize =
    range("warpNoiseSize", "warp-noise-size", {10, 30}, EmptyRange::allowed);
const ConfigOptions::RangeCell ConfigOptions::warpNoiseDelay =
    range("warpNoiseDelay", "warp-noise-delay", {10, 30}, EmptyRange::allowed);
// "warp2s-": the key older builds stored the second licence under; keeping it keeps that licence.
const ConfigOptions::TextCell ConfigOptions::warp2LicenseKey = secret("warp2LicenseKey", "warp2s-license-key");
const ConfigOptions::TextCell ConfigOptions::warp2AccountId = secret("warp2AccountId", "warp2-account-id");
const ConfigOptions::TextCell ConfigOptions::warp2AccessToken =
    secret("warp2AccessToken", "warp2-access-token");
const ConfigOptions::TextCell ConfigOptions::warp2WireguardConfig =
    secret("warp2WireguardConfig", "warp2-wireguard-config");

// Holds only a pointer to assemble, which runs when the provider is read, by which time the cells
// above exist. ConfigOptionRepository gets its document from here.
const Provider<SingboxConfigOption> ConfigOptions::singboxConfigOptions{
    QStringLiteral("singboxConfigOptions"), &assemble};

}  // namespace quil
