/*
 * Turns a VPN mode into the JSON configuration text for the native core. build first applies the
 * transport requirement, then picks a route: automatic candidates, an external configuration, a
 * plain link whose core answer is passed on, or an owned mode reduced to one leaf. For an owned
 * mode the links are read again under the subscription rules, and the core's answer is compared
 * with the chosen link before use; AmneziaWG links become endpoints here without asking the core.
 * The automatic route calls build for each candidate and merges the results, dropping duplicates.
 * Owned and automatic documents both come from LeafSet, which keeps the balancer's tag list in
 * step with the leaves.
 */
#include "app/quil/data/mode_configuration_builder.h"

#include "app/core/async/shared_future.h"
#include "app/core/async/timing.h"
#include "app/core/error/app_error.h"
#include "app/core/utils/ipv4_lookup.h"
#include "app/quil/data/core_answer.h"
#include "app/quil/data/external_configuration_check.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/subscription_exception.h"
#include "app/utils/content_id.h"
#include "app/utils/link_uri.h"
#include "app/utils/text_codec.h"

#include <arpa/inet.h>

namespace quil {

namespace {

using namespace std::chrono_literals;
using CoreAnswer::field;
using CoreAnswer::has;
using CoreAnswer::Json;
using CoreAnswer::text;

// Wider than the probe source's default list, which has neither vless-xhttp nor amneziawg: those
// two can be connected but are not probed by default.
const QStringList kConnectableTransports = {QStringLiteral("vless-ws"), QStringLiteral("ss2022"),
                                            QStringLiteral("hysteria2"), QStringLiteral("vless-xhttp"),
                                            QStringLiteral("amneziawg")};
// One message for each way the address step can fail: a socket error, a timeout, an empty result
// or a first address that is not IPv4.
const QString kAmneziaWgFailed = QStringLiteral("Не удалось подготовить выбранный AmneziaWG. Повторите подключение.");
// Covers the injected lookup and the fallback together, so the two share five seconds.
constexpr auto kLookupLimit = 5s;
// Goes into the peer for every AmneziaWG leaf; the link's own port is not read there.
constexpr int kAmneziaWgPort = 9447;
constexpr std::size_t kMostAutomaticCandidates = 64;
// Counted after duplicates are dropped, with outbounds and endpoints together. A candidate may
// bring several leaves, so this is higher than the candidate limit.
constexpr int kMostAutomaticLeaves = 160;

// The message is read as Latin-1, so Russian text cannot go through here; it is thrown as a
// SubscriptionException built from a QStringLiteral instead.
void require(bool condition, const char* message) {
    if (!condition) {
        throw FormatException(QString::fromLatin1(message));
    }
}

// Accepts the JSON boolean only. Null, 1 and the string "true" all give false, and the type test
// comes first because get<bool> throws on other types.
bool isTrue(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}

// Prefix "quil-ab" with index 0 gives "quil-ab§hide§0". The section sign is written as a code
// point, so the source file's encoding does not matter.
QString leafTag(const QString& prefix, qsizetype index) {
    return prefix + QChar(0x00A7) + QStringLiteral("hide") + QChar(0x00A7) + QString::number(index);
}

// Lower-cased because the checks below compare it with the core's answer as exact text.
Json apiHost() {
    return text(ServiceOrigin::current().host.toLower());
}

// The TLS block the service's own transports must keep: verified, named, never Reality.
bool isVerifiedTls(const Json& tls, const Json& serverName) {
    return tls.is_object() && isTrue(field(tls, "enabled")) && !isTrue(field(tls, "insecure")) &&
           field(tls, "server_name") == serverName && !has(tls, "reality");
}

// Parameters missing from the link get defaults before the comparison: without "sni" the TLS name
// must be the link's host, and without "path" the transport path must be "/". A link with type=ws
// and path=/a therefore needs an answer with transport type "ws" and path "/a".
void checkOwnedVless(const LinkUri& link, const Json& outbound) {
    const auto param = [&link](const char* key) { return link.queryValue(QString::fromLatin1(key)); };
    const Json transport = field(outbound, "transport");
    bool kept = field(outbound, "type") == Json("vless") && field(outbound, "uuid") == text(link.userInfo) &&
                isVerifiedTls(field(outbound, "tls"), text(param("sni").value_or(link.host))) &&
                transport.is_object() && field(transport, "type") == text(param("type")) &&
                field(transport, "path") == text(param("path").value_or(QStringLiteral("/")));
    // xhttp has further settings that could send traffic elsewhere, so the mode must be "auto", no
    // separate download path may appear, and the host must be absent, empty or the service's own.
    // Since `kept` still holds here, the transport is known to be an object.
    if (kept && param("type") == QStringLiteral("xhttp")) {
        const Json host = field(transport, "host");
        kept = field(transport, "mode") == Json("auto") && !has(transport, "download") &&
               (host.is_null() || host == Json("") || host == apiHost());
    }
    require(kept, "Native parser changed the secure primary transport");
}

// The user info reads "method:password" and is split at the first colon only, because an SS2022
// password may itself hold colons: "m:a:b" gives the password "a:b".
void checkOwnedShadowsocks(const LinkUri& link, const Json& outbound) {
    const auto userInfo = link.decodedUserInfo();
    const qsizetype colon = userInfo ? userInfo->indexOf(QLatin1Char(':')) : -1;
    // A missing user info also leaves `colon` at -1, so testing it first guards the dereference
    // further down. The method is held to one fixed cipher, not to the one the link names.
    require(colon >= 0 && field(outbound, "type") == Json("shadowsocks") &&
                field(outbound, "method") == Json("2022-blake3-aes-256-gcm") &&
                field(outbound, "password") == text(userInfo->mid(colon + 1)) && !has(outbound, "plugin"),
            "Native parser changed SS2022 authentication");
}

// The whole decoded user info is the password, colons included. Unlike VLESS, the TLS name must be
// the service host whatever the link's "sni" says, and an answer without the salamander block is
// refused.
void checkOwnedHysteria2(const LinkUri& link, const Json& outbound) {
    const Json obfs = field(outbound, "obfs");
    require(field(outbound, "type") == Json("hysteria2") &&
                field(outbound, "password") == text(link.decodedUserInfo()) &&
                isVerifiedTls(field(outbound, "tls"), apiHost()) && obfs.is_object() &&
                field(obfs, "type") == Json("salamander") &&
                field(obfs, "password") == text(link.queryValue(QStringLiteral("obfs-password"))),
            "Native parser changed secure HY2 authentication");
}

// The core's answer for one of the service's own transports, checked against its link.
Json checkedOwnedOutbound(const LinkUri& link, const QString& answer) {
    Json outbound = CoreAnswer::singleOutbound(CoreAnswer::decode(answer),
                                               QStringLiteral("Unexpected native transport configuration"),
                                               QStringLiteral("Unexpected native transport count"));
    // These rules hold for every scheme, so they run before the scheme's own check. A link without
    // a port is refused, and the port is tested before it is dereferenced. A detour or a separate
    // resolver would let the leaf reach the server by another way than the link describes.
    require(field(outbound, "server") == apiHost() && link.port &&
                field(outbound, "server_port") == Json(*link.port) && !has(outbound, "detour") &&
                !has(outbound, "domain_resolver"),
            "Native transport changed the Velmor endpoint");
    if (link.scheme == QStringLiteral("vless")) {
        checkOwnedVless(link, outbound);
    } else if (link.scheme == QStringLiteral("ss")) {
        checkOwnedShadowsocks(link, outbound);
    } else if (link.scheme == QStringLiteral("hysteria2")) {
        checkOwnedHysteria2(link, outbound);
    } else {
        throw FormatException(QStringLiteral("Unsupported Velmor transport"));
    }
    return outbound;
}

// An absent parameter becomes an empty string, which fails to parse, so missing, malformed and
// 64-bit overflowing values end in the same error. "40" gives 40, while "0x28" is refused because
// the base is fixed at 10.
Json decimalParameter(const LinkUri& link, const char* key) {
    bool ok = false;
    const qint64 value = link.queryValue(QString::fromLatin1(key)).value_or(QString()).toLongLong(&ok, 10);
    if (!ok) {
        throw FormatException(QStringLiteral("Invalid AmneziaWG parameter ") + QString::fromLatin1(key));
    }
    return value;
}

// Needs an address that is already resolved: the peer gets the numeric IPv4 address, not the
// link's host name, so the core has no name to look up for it.
Json amneziaWgEndpoint(const LinkUri& link, const QString& tag, const QString& address) {
    const auto param = [&link](const char* key) { return text(link.queryValue(QString::fromLatin1(key))); };
    const auto privateKey = link.decodedUserInfo();
    if (!privateKey) {
        throw FormatException(QStringLiteral("Invalid AmneziaWG key"));
    }
    Json endpoint = {{"type", "awg"},
                     {"tag", tag.toStdString()},
                     {"useIntegratedTun", false},
                     {"private_key", privateKey->toStdString()},
                     {"address", Json::array({param("address")})},
                     {"mtu", 1280}};
    for (const char* key : {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4"}) {
        endpoint[key] = decimalParameter(link, key);
    }
    // Passed on as text, unlike the numbers above, which stop the build when they do not parse.
    for (const char* key : {"h1", "h2", "h3", "h4"}) {
        endpoint[key] = param(key);
    }
    const Json peer = {{"address", address.toStdString()},
                       {"port", kAmneziaWgPort},
                       {"public_key", param("publickey")},
                       {"preshared_key", param("presharedkey")},
                       {"allowed_ips", Json::array({"0.0.0.0/0", "::/0"})},
                       {"persistent_keepalive_interval", 25}};
    endpoint["peers"] = Json::array({peer});
    return endpoint;
}

bool isIpv4(const QString& address) {
    in_addr parsed{};
    return inet_pton(AF_INET, address.toLatin1().constData(), &parsed) == 1;
}

// The owned mode as the subscription parser sees it, so its links are read under the same
// rules as a fetched subscription.
VpnMode reparseOwnedMode(const VpnMode& mode) {
    const auto& origin = ServiceOrigin::current();
    QString url = QStringLiteral("https://") + origin.host;
    if (origin.port != 443) {
        url += QLatin1Char(':') + QString::number(origin.port);
    }
    url += QLatin1Char('/') + QString(32, QLatin1Char('a')) + QLatin1Char('/');
    Json transports = Json::array();
    for (const auto& alternative : mode.transports()) {
        transports.push_back({{"id", alternative.id.toStdString()}, {"uri", alternative.uri.toStdString()}});
    }
    // The mode is written out as subscription text, three header lines and then its main link.
    // Compact JSON keeps the transports on a single line, which this line-based form needs.
    const QStringList lines = {QStringLiteral("#quil-mode-id: ") + mode.id(),
                               QStringLiteral("#quil-mode-technical: ") +
                                   (mode.technical() ? QStringLiteral("true") : QStringLiteral("false")),
                               QStringLiteral("#quil-mode-transports: ") + compactJson(transports), mode.uri()};
    const auto snapshot = parseSubscription(url, lines.join(QLatin1Char('\n')));
    // Also keeps front() valid below, as an empty result throws here.
    require(snapshot.modes.size() == 1, "Unexpected owned mode");
    return snapshot.modes.front();
}

// The selection only says which transport is wanted; the link itself is taken from the reparsed
// mode, so one that did not survive the subscription rules cannot be used. All matches are
// gathered rather than the first, so that a duplicate id fails just as a missing one does.
QString selectedLink(const VpnMode& selection, const VpnMode& reparsed) {
    if (selection.transport() == kDefaultTransportId) {
        return reparsed.uri();
    }
    QStringList links;
    for (const auto& alternative : reparsed.transports()) {
        if (alternative.id == selection.transport()) {
            links << alternative.uri;
        }
    }
    require(links.size() == 1, "Unexpected selected transport");
    return links.front();
}

// The leaves of one document under one balancer, tagged in acceptance order.
class LeafSet {
public:
    explicit LeafSet(QString prefix) : m_prefix(std::move(prefix)) {}

    // The tag the next add will record; after two adds it ends in 2. The caller must write it into
    // the leaf before adding, because add leaves the leaf untouched and the balancer would
    // otherwise name a tag no leaf has.
    QString nextTag() const { return leafTag(m_prefix, m_tags.size()); }
    // Outbounds and endpoints share one numbering, so the balancer can list both kinds without a
    // clash.
    void add(Json leaf, bool endpoint) {
        m_tags << nextTag();
        (endpoint ? m_endpoints : m_outbounds).push_back(std::move(leaf));
    }
    qsizetype count() const { return m_tags.size(); }

    // The balancer comes first and its tag is the bare prefix. The "endpoints" key is written only
    // when there are some.
    QString document() const {
        Json tags = Json::array();
        for (const QString& tag : m_tags) {
            tags.push_back(tag.toStdString());
        }
        Json outbounds = Json::array({Json{{"type", "balancer"},
                                           {"tag", m_prefix.toStdString()},
                                           {"outbounds", tags},
                                           {"strategy", "lowest-delay"},
                                           {"interrupt_exist_connections", false}}});
        for (const Json& leaf : m_outbounds) {
            outbounds.push_back(leaf);
        }
        Json document = {{"outbounds", outbounds}};
        if (!m_endpoints.empty()) {
            document["endpoints"] = m_endpoints;
        }
        return compactJson(document);
    }

private:
    QString m_prefix;
    QStringList m_tags;
    Json m_outbounds = Json::array();
    Json m_endpoints = Json::array();
};

// Adds a candidate's leaves, skipping its balancer and any leaf already taken.
void mergeCandidate(LeafSet& leaves, QSet<QString>& seen, const QString& candidateText) {
    const Json candidate = CoreAnswer::decode(candidateText);
    // Sections other than these two are refused: only leaves are carried over, so any other
    // settings of the candidate would be lost silently.
    bool shaped = candidate.is_object() && candidate.contains("outbounds") && candidate["outbounds"].is_array();
    for (const auto& [key, value] : candidate.items()) {
        shaped = shaped && (key == "outbounds" || (key == "endpoints" && (value.is_null() || value.is_array())));
    }
    require(shaped, "Unexpected automatic candidate configuration");
    for (const char* section : {"outbounds", "endpoints"}) {
        const Json elements = field(candidate, section);
        if (elements.is_null()) {
            continue;
        }
        for (const Json& element : elements) {
            require(element.is_object(), "Invalid automatic leaf");
            const Json type = field(element, "type");
            // Its list names the candidate's own tags, which are replaced below; the merged
            // document gets one balancer of its own.
            if (type == Json("balancer")) {
                continue;
            }
            // Both settings refer to other elements by tag, and such references would break once
            // the leaves are renumbered.
            require((type == Json("vless") || type == Json("shadowsocks") || type == Json("hysteria2") ||
                     type == Json("awg")) &&
                        !has(element, "detour") && !has(element, "domain_resolver"),
                    "Invalid automatic leaf type");
            // Leaves are compared without their tags. Two candidates may each offer the same
            // server, under different tags, and it is then taken once.
            Json copy = element;
            copy.erase("tag");
            const QString key = compactJson(copy);
            if (seen.contains(key)) {
                continue;
            }
            seen.insert(key);
            // Set after the key is taken, or each leaf would look unique, and before add, which
            // moves the next tag on.
            copy["tag"] = leaves.nextTag().toStdString();
            leaves.add(std::move(copy), std::string_view(section) == "endpoints");
        }
    }
}

}  // namespace

// A leaf and its destination: the "endpoints" section when `endpoint` is set, otherwise
// "outbounds".
struct ModeConfigurationBuilder::Leaf {
    Json value;
    bool endpoint = false;
};

// A null scheduler means the system clock. A given one is kept as a plain pointer and must outlive
// every build started here.
ModeConfigurationBuilder::ModeConfigurationBuilder(std::shared_ptr<ModeConfigurationParser> parser,
                                                   AddressLookup lookupAddresses, Scheduler* scheduler)
    : m_parser(std::move(parser)),
      m_lookupAddresses(std::move(lookupAddresses)),
      m_scheduler(scheduler != nullptr ? scheduler : &SystemClock::instance()) {}

// Not a coroutine itself: it copies the builder into the static one, so the returned task does not
// depend on this object staying alive.
QCoro::Task<QString> ModeConfigurationBuilder::prepareNativeModeConfiguration(VpnMode mode) const {
    return build(*this, std::move(mode));
}

QCoro::Task<QString> ModeConfigurationBuilder::prepareAutomaticConfiguration(VpnMode mode) const {
    return buildAutomatic(*this, std::move(mode));
}

QCoro::Task<std::vector<NativeModeEntry>> ModeConfigurationBuilder::prepareNativeModes(
    std::vector<VpnMode> modes) const {
    return catalogue(*this, std::move(modes));
}

QCoro::Task<QString> ModeConfigurationBuilder::build(ModeConfigurationBuilder self, VpnMode mode) {
    requireModeTransport(mode, kConnectableTransports);
    // Tested before the origin, so a mode with candidates is built from them even when it is
    // external. buildAutomatic calls back into this method, and the recursion ends because it
    // refuses candidates that have candidates of their own.
    if (!mode.automaticCandidates().empty()) {
        co_return co_await buildAutomatic(std::move(self), std::move(mode));
    }
    if (mode.origin() == VpnModeOrigin::external) {
        co_return co_await prepareExternalConfiguration(std::move(mode), self.m_parser);
    }
    if (mode.transports().empty()) {
        co_return co_await buildPlain(std::move(self), std::move(mode));
    }
    co_return co_await buildOwned(std::move(self), std::move(mode));
}

QCoro::Task<QString> ModeConfigurationBuilder::buildPlain(ModeConfigurationBuilder self, VpnMode mode) {
    const QString answer = co_await self.m_parser->parseModeConfiguration(mode.uri());
    bool isObject = false;
    // Decoding serves only to check the shape; the core's text is returned unchanged. Text that
    // does not decode ends in the same error as JSON that is not an object, while errors from the
    // parser call itself pass through.
    try {
        isObject = CoreAnswer::decode(answer).is_object();
    } catch (const FormatException&) {
    }
    require(isObject, "Invalid parsed mode");
    co_return answer;
}

QCoro::Task<QString> ModeConfigurationBuilder::buildOwned(ModeConfigurationBuilder self, VpnMode mode) {
    const VpnMode reparsed = reparseOwnedMode(mode);
    LeafSet leaves(QStringLiteral("quil-") + reparsed.id().left(24));
    const QString link = selectedLink(mode, reparsed);
    // The tag is fixed before the leaf is built and still matches in add, since nothing else is
    // added to this set in between.
    Leaf leaf = co_await ownedLeaf(std::move(self), link, leaves.nextTag());
    leaves.add(std::move(leaf.value), leaf.endpoint);
    co_return leaves.document();
}

QCoro::Task<ModeConfigurationBuilder::Leaf> ModeConfigurationBuilder::ownedLeaf(ModeConfigurationBuilder self,
                                                                                QString linkText, QString tag) {
    const auto link = LinkUri::parse(linkText);
    require(link.has_value(), "Invalid transport link");
    if (link->scheme == QStringLiteral("awg")) {
        const QString address = co_await firstIpv4Address(std::move(self), link->host);
        co_return Leaf{amneziaWgEndpoint(*link, tag, address), true};
    }
    const QString answer = co_await self.m_parser->parseModeConfiguration(linkText);
    Json outbound = checkedOwnedOutbound(*link, answer);
    // Replaces whatever tag the core chose, so that the leaf matches the balancer's list.
    outbound["tag"] = tag.toStdString();
    co_return Leaf{std::move(outbound), false};
}

QCoro::Task<QString> ModeConfigurationBuilder::firstIpv4Address(ModeConfigurationBuilder self, QString host) {
    // Fetched first because the call below moves `self` into one argument, and the order in which
    // arguments are evaluated is not fixed.
    Scheduler& scheduler = *self.m_scheduler;
    QStringList addresses;
    bool unreachable = false;
    try {
        addresses = co_await withTimeout(lookup(std::move(self), host), kLookupLimit, scheduler,
                                         QStringLiteral("address lookup"));
    } catch (const SocketException&) {
        unreachable = true;
    } catch (const TimeoutException&) {
        unreachable = true;
    }
    // Only the first address counts: an IPv6 address followed by an IPv4 one still fails. The
    // emptiness test must stay ahead of front().
    if (unreachable || addresses.isEmpty() || !isIpv4(addresses.front())) {
        throw SubscriptionException(kAmneziaWgFailed);
    }
    co_return addresses.front();
}

// Only an absent result from the injected lookup leads to the fallback. An empty list counts as an
// answer and ends the search.
QCoro::Task<QStringList> ModeConfigurationBuilder::lookup(ModeConfigurationBuilder self, QString host) {
    std::optional<QStringList> found;
    if (self.m_lookupAddresses) {
        found = co_await self.m_lookupAddresses(host);
    }
    if (!found) {
        found = co_await lookupIpv4Addresses(host);
    }
    co_return found.value_or(QStringList{});
}

QCoro::Task<QString> ModeConfigurationBuilder::buildAutomatic(ModeConfigurationBuilder self, VpnMode mode) {
    const auto& candidates = mode.automaticCandidates();
    bool eligible = QuilLogicalModes::isDynamic(mode) && mode.hasManualTransport() &&
                    candidates.size() <= kMostAutomaticCandidates;
    // A single unsuitable candidate rejects the whole mode, before anything is built.
    for (const auto& candidate : candidates) {
        eligible = eligible && candidate.hasManualTransport() && candidate.automaticCandidates().empty();
    }
    require(eligible, "Invalid automatic candidates");

    LeafSet leaves(QStringLiteral("quil-automatic-") + mode.id().left(24));
    QSet<QString> seen;
    for (const auto& candidate : candidates) {
        // Each candidate takes over the transport chosen on the parent mode. They are built one
        // after another, `self` is copied because the next round needs it, and the first failure
        // ends the whole build.
        const QString candidateText = co_await build(self, candidate.withTransport(mode.transport()));
        mergeCandidate(leaves, seen, candidateText);
    }
    // Reached with no leaves when the candidate list is empty, which prepareAutomaticConfiguration
    // does not rule out beforehand. 161 distinct leaves fail with the same message.
    require(leaves.count() >= 1 && leaves.count() <= kMostAutomaticLeaves, "No automatic candidates");
    co_return leaves.document();
}

QCoro::Task<std::vector<NativeModeEntry>> ModeConfigurationBuilder::catalogue(ModeConfigurationBuilder self,
                                                                              std::vector<VpnMode> modes) {
    // The catalogue is built without the transport probe's address lookup.
    self.m_lookupAddresses = {};
    std::vector<NativeModeEntry> entries;
    for (const auto& mode : modes) {
        // Checked just before each mode is built. The first unavailable mode ends the call, so the
        // caller gets the complete list or an exception, never part of it.
        if (!isModeTransportAvailable(mode, {kDefaultTransportId})) {
            throw SubscriptionException(
                QStringLiteral("Выбранный транспорт недоступен для этого режима. Выберите транспорт в колесе."));
        }
        const QString config = co_await build(self, mode);
        // All values in an entry are strings, so the technical flag travels as "true" or "false"
        // under "direct".
        entries.push_back({{QStringLiteral("id"), mode.id()},
                           {QStringLiteral("name"), mode.name()},
                           {QStringLiteral("fingerprint"), mode.configurationFingerprint()},
                           {QStringLiteral("direct"), mode.technical() ? QStringLiteral("true") : QStringLiteral("false")},
                           {QStringLiteral("origin"), vpnModeOriginName(mode.origin())},
                           {QStringLiteral("config"), config}});
    }
    co_return entries;
}

}  // namespace quil
