/*
 * Checks service links against fixed rules and writes them back in one canonical form, throwing
 * FormatException at the first rule broken. A main VLESS or Shadowsocks link becomes a `VpnMode`
 * with a name from its fragment and an id that is given or derived from its content; an
 * alternative transport yields just its rewritten link. The parsers work on views over the input,
 * so decoded or re-encoded strings stay in locals until `writeLink` has run. Shadowsocks modes and
 * the `ss2022` transport share one set of rules.
 */
#include "app/quil/data/service_link_rules.h"

#include "app/core/error/app_error.h"
#include "app/core/utils/validators.h"
#include "app/quil/data/service_origin.h"
#include "app/utils/content_id.h"
#include "app/utils/link_syntax.h"
#include "app/utils/text_codec.h"

#include <QSet>

#include <algorithm>

namespace quil::ServiceLinkRules {

namespace {

[[noreturn]] void fail(const QString& text) {
    throw FormatException(text);
}

// Returns only when the condition holds, so code after a call may rely on it, for instance to
// dereference an optional. The condition is evaluated before the call, so any guard it needs must
// stand inside it.
void require(bool condition, const char* text) {
    if (!condition) {
        fail(QString::fromLatin1(text));
    }
}

// An absent parameter compares as false, so `is` demands presence, while `!value || is(...)` makes
// the parameter optional.
bool is(std::optional<QStringView> value, const char* text) {
    return value && *value == QLatin1String(text);
}

// Refuses foreign keys but does not notice missing ones; callers check those themselves.
void requireKeysFrom(const QueryView& items, std::initializer_list<QLatin1String> allowed) {
    for (const auto& item : items) {
        require(std::find(allowed.begin(), allowed.end(), item.key) != allowed.end(), "Unexpected query parameter");
    }
}

// Later code dereferences `port` when it builds a mode id, and relies on this check having passed.
void requireWrittenPort(const LinkView& link) {
    require(link.portWritten && link.port && *link.port >= 1 && *link.port <= 65535, "Missing port");
}

void requireEmptyPath(const LinkView& link) {
    require(link.path.isEmpty() || link.path == QLatin1String("/"), "Unexpected path");
}

bool isPrintablePassword(QStringView text) {
    if (text.size() < 8 || text.size() > 256) {
        return false;
    }
    for (const QChar c : text) {
        // Refuses blanks, control characters and DEL, while characters above 0x7f pass. The length
        // limits count UTF-16 units, not bytes.
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f) {
            return false;
        }
    }
    return true;
}

// 1 to `maxDigits` decimal digits without a leading zero (a lone "0" is fine); its value.
std::optional<qint64> plainDigits(QStringView text, qsizetype maxDigits) {
    if (text.isEmpty() || text.size() > maxDigits || (text.size() > 1 && text.front() == QLatin1Char('0'))) {
        return std::nullopt;
    }
    // The callers allow 10 digits at most, so the largest value is 9999999999, which a qint64
    // holds with room to spare.
    qint64 value = 0;
    for (const QChar c : text) {
        if (c.unicode() < '0' || c.unicode() > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

// A plain decimal integer (no sign, no leading zeros, no blanks) within [low, high].
bool isPlainDecimal(QStringView text, qint64 low, qint64 high, qint64* out = nullptr) {
    // Ten digits are enough for the widest range asked for, up to 4294967295; larger ten-digit
    // numbers fall to the range check. `out` is written only on success.
    const auto digits = plainDigits(text, 10);
    if (!digits) {
        return false;
    }
    const qint64 value = *digits;
    if (value < low || value > high) {
        return false;
    }
    if (out) {
        *out = value;
    }
    return true;
}

bool isCanonicalKey(QStringView text) {
    // `fromBase64` skips characters outside the alphabet by default, so a decoded size of 32 does
    // not prove the text well formed. Encoding the bytes again and comparing does: a stray blank,
    // missing padding or the URL alphabet makes the two texts differ.
    const QByteArray bytes = QByteArray::fromBase64(text.toLatin1());
    if (bytes.size() != 32 || bytes.count('\0') == 32) {
        return false;
    }
    return QLatin1String(bytes.toBase64()) == text;
}

// Four dotted octets written without leading zeros, then "/32", inside a private range.
bool isPrivateHostAddress(QStringView text) {
    if (!text.endsWith(QLatin1String("/32"))) {
        return false;
    }
    qint64 parts[4];
    int count = 0;
    for (const QStringView octet : text.chopped(3).tokenize(QLatin1Char('.'))) {
        // The count test comes first, so a fifth octet ends in nullopt instead of a write past
        // `parts`.
        const auto value = count < 4 ? plainDigits(octet, 3) : std::nullopt;
        if (!value || *value > 255) {
            return false;
        }
        parts[count++] = *value;
    }
    if (count != 4) {
        return false;
    }
    return parts[0] == 10 || (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) ||
           (parts[0] == 192 && parts[1] == 168);
}

// The name rule over the fragment as written.
QString nameOf(std::optional<QStringView> fragment) {
    // A link without a fragment gets an empty name and so fails the length rule, as does one made
    // of blanks alone: a name is mandatory. The limit of 100 applies after decoding and trimming.
    const auto decoded = fragment ? percentDecode(*fragment) : std::optional<QString>(QString());
    require(decoded.has_value(), "Invalid name encoding");
    const QString name = trimUnicode(*decoded);
    require(!name.isEmpty() && name.size() <= 100, "Invalid name length");
    require(!hasControlCharacter(name), "Invalid name character");
    return name;
}

// The parameters a main VLESS link keeps, in the order the link gives them.
bool isKeptVlessParameter(QStringView key) {
    // Other keys are dropped from the written link, not refused, so a setting that has to survive
    // into the mode must be listed here.
    static constexpr QLatin1String kKept[] = {
        QLatin1String("encryption"), QLatin1String("type"), QLatin1String("security"), QLatin1String("sni"),
        QLatin1String("fp"),         QLatin1String("alpn"), QLatin1String("host"),     QLatin1String("path"),
        QLatin1String("pbk"),        QLatin1String("sid"),  QLatin1String("spx"),      QLatin1String("flow"),
        QLatin1String("packetEncoding")};
    return std::any_of(std::begin(kKept), std::end(kKept), [key](QLatin1String kept) { return key == kept; });
}

// The parts of a link as LinkUri would write them back.
LinkParts partsOf(const LinkView& link) {
    return {link.scheme, link.hasAuthority, link.userInfo, link.host,
            link.port,   link.path,         link.query,    link.fragment};
}

const QString kShadowsocksMethod = QStringLiteral("2022-blake3-aes-256-gcm");

struct Shadowsocks2022 {
    QString name;
    QString canonical;
};

// The Shadowsocks 2022 rules up to the canonical link; the mode's identifier is left to the
// caller, since an alternative transport needs only the link.
Shadowsocks2022 canonicalShadowsocks2022(const LinkView& input) {
    require(input.hasAuthority && !input.host.isEmpty(), "Missing host");
    requireWrittenPort(input);
    requireEmptyPath(input);
    require(!input.query.has_value(), "Unexpected query");
    const auto userInfo = percentDecode(input.userInfo);
    require(userInfo.has_value(), "Invalid user info encoding");
    const qsizetype colon = userInfo->indexOf(QLatin1Char(':'));
    // Refuses both a missing colon (-1) and an empty method (0), and makes the slicing below
    // valid.
    require(colon > 0, "Missing Shadowsocks method");
    require(QStringView(*userInfo).left(colon) == kShadowsocksMethod, "Unsupported Shadowsocks method");
    const QString keyPart = userInfo->sliced(colon + 1);
    // Keys are separated by colons: `K1:K2` has one colon and so counts two keys. A trailing colon
    // also counts as a second key, which then fails below as empty.
    const qsizetype keyCount = keyPart.count(QLatin1Char(':')) + 1;
    require(keyCount == 1 || keyCount == 2, "Invalid Shadowsocks key count");
    for (const QStringView key : QStringView(keyPart).tokenize(QLatin1Char(':'))) {
        // Each key must decode to 32 bytes, but the decoded bytes are not used further: the link
        // is written from the key text as given.
        const auto decoded = key.isEmpty() ? std::nullopt : decodeBase64Lenient(key);
        require(decoded && decoded->size() == 32, "Invalid Shadowsocks key");
    }
    QString name = nameOf(input.fragment);
    static const QString encodedMethod = encodeUriComponent(kShadowsocksMethod);
    // Method and keys are encoded separately, so the colon between them stays a plain separator.
    const QString canonicalUserInfo = encodedMethod + QLatin1Char(':') + encodeUriComponent(keyPart);
    LinkParts parts = partsOf(input);
    parts.userInfo = canonicalUserInfo;
    parts.path = {};
    return {std::move(name), writeLink(parts)};
}

// Throws for an id outside the table. The last branch of `parseVelmorTransport` depends on that:
// once the other three ids have returned, only `amneziawg` can be left, so a new row here needs a
// branch there.
int velmorTransportPort(QStringView transportId) {
    static constexpr std::pair<QLatin1String, int> kPorts[] = {{QLatin1String("ss2022"), 9444},
                                                                {QLatin1String("hysteria2"), 9445},
                                                                {QLatin1String("vless-xhttp"), 9446},
                                                                {QLatin1String("amneziawg"), 9447}};
    for (const auto& [id, port] : kPorts) {
        if (transportId == id) {
            return port;
        }
    }
    fail(QStringLiteral("Unknown transport"));
}

}  // namespace

QString linkName(const LinkUri& link) {
    // Applies the same name rule as the parsers, so a link they would refuse for its name throws
    // here as well.
    return nameOf(link.fragment ? std::optional<QStringView>(*link.fragment) : std::nullopt);
}

// The link is read once as views over its text; strings are made only for what the mode keeps
// and for parameters whose escapes had to be decoded.
VpnMode parseVlessServiceLink(QStringView text, int position, const Markers& markers) {
    Q_UNUSED(position);
    const auto link = LinkView::parse(text);
    require(link && link->scheme == QLatin1String("vless"), "Not a VLESS link");
    require(!link->host.isEmpty(), "Missing host");
    requireWrittenPort(*link);
    require(isUuidText(link->userInfo), "Invalid VLESS user id");
    const auto items = QueryView::decode(link->query);
    // A failed decode passes this line on purpose of the `!items` test and is reported by the next
    // one; from there on `items` can be dereferenced.
    require(!items || !items->hasRepeatedKey(), "Repeated query parameter");
    require(items.has_value(), "Invalid query encoding");
    // A link with `allowInsecure=0` passes, but neither key is on the kept list, so the written
    // link no longer has it.
    for (const char* key : {"allowInsecure", "insecure"}) {
        const auto value = items->value(QLatin1String(key));
        require(!is(value, "1") && !is(value, "true"), "Insecure TLS is not allowed");
    }
    const auto security = items->value(QLatin1String("security"));
    const auto type = items->value(QLatin1String("type"));
    // An absent `type` counts as tcp for Reality. With `security=reality&type=ws` this is false
    // and the link then fails the tls check, so two combinations remain: Reality over tcp and TLS
    // over ws.
    const bool reality = is(security, "reality") && (!type || is(type, "tcp"));
    if (!reality) {
        require(is(security, "tls") && is(type, "ws"), "Unsupported VLESS transport");
    }
    const auto& origin = ServiceOrigin::current();
    // Alternatives may accompany a TLS link to the service's own host and port, and no other kind.
    if (!markers.transports.empty()) {
        require(!reality, "Reality link cannot carry transports");
        require(origin.isHost(link->host) && link->port == origin.port, "Transports need the service host");
    }
    // Absent parameters read as empty here, so a missing `sni` and an empty one fail alike.
    const auto value = [&items](const char* key) {
        return items->value(QLatin1String(key)).value_or(QStringView());
    };
    if (reality) {
        require(isRealityPublicKey(value("pbk")), "Invalid Reality public key");
        require(isHexText(value("sid"), 0, 16), "Invalid Reality short id");
        require(!value("sni").isEmpty(), "Missing Reality server name");
    }

    QString query;
    query.reserve(link->query ? link->query->size() : 0);
    // Tells a link with nothing kept from one with a query, so that the former is written without
    // a query part instead of with an empty one.
    bool anyKept = false;
    for (const auto& item : *items) {
        if (isKeptVlessParameter(item.key)) {
            appendQueryItem(query, item.key, item.value);
            anyKept = true;
        }
    }

    const QString name = nameOf(link->fragment);
    // Names are compared after decoding and trimming, so `%20Berlin` and `Berlin` agree.
    for (const auto& alternative : markers.transports) {
        const auto alternativeLink = LinkView::parse(alternative.uri);
        require(alternativeLink && nameOf(alternativeLink->fragment) == name, "Transport name differs from its mode");
    }

    QString id;
    if (markers.id) {
        id = *markers.id;
    } else {
        // The id covers neither name nor user id, so changing those keeps the mode's identity.
        // Because a missing type is entered as `tcp`, a Reality link with `type=tcp` and one
        // without it get the same id. Changing the order or the set of fields would give existing
        // modes new ids.
        id = contentId(CompactJsonArray()
                           .text(link->host)
                           .integer(*link->port)
                           .text(type.value_or(u"tcp"))
                           .text(security.value_or(QStringView()))
                           .text(value("path"))
                           .text(value("sni"))
                           .text(value("host")));
    }
    LinkParts parts = partsOf(*link);
    // The query is handed over as a view over the local `query`, which must stay alive and
    // unchanged until `writeLink` returns.
    parts.query = anyKept ? std::optional<QStringView>(query) : std::nullopt;
    // Without a marker of its own, a Reality mode counts as technical and a TLS one does not.
    return VpnMode(id, name, writeLink(parts), markers.technical.value_or(reality), markers.description,
                   markers.transports, VpnModeOrigin::owned);
}

VpnMode parseShadowsocks2022(const LinkUri& input, std::optional<QString> id,
                             std::optional<QString> description) {
    return parseShadowsocks2022(LinkView::of(input), std::move(id), std::move(description));
}

VpnMode parseShadowsocks2022(const LinkView& input, std::optional<QString> id,
                             std::optional<QString> description) {
    // Has to run before the id is built, since it establishes the port that is dereferenced there.
    Shadowsocks2022 link = canonicalShadowsocks2022(input);
    // The keys stay out of the derived id, so a link with new keys for the same host and port
    // remains the same mode. A given id is used as it is.
    const QString modeId = id ? *id
                              : contentId(CompactJsonArray()
                                              .text(input.host)
                                              .integer(*input.port)
                                              .text(u"shadowsocks")
                                              .text(kShadowsocksMethod));
    return VpnMode(modeId, std::move(link.name), std::move(link.canonical), true, std::move(description), {},
                   VpnModeOrigin::owned);
}

QString parseVelmorTransport(const QString& transportId, const LinkUri& input) {
    return parseVelmorTransport(QStringView(transportId), LinkView::of(input));
}

QString parseVelmorTransport(QStringView transportId, const LinkView& input) {
    // Looked up first, so an unknown transport is reported before the link itself is judged.
    const int port = velmorTransportPort(transportId);
    const auto& origin = ServiceOrigin::current();
    require(origin.isHost(input.host), "Transport must use the service host");
    require(input.portWritten && input.port == port, "Unexpected transport port");
    // Measures the input as it would be written back, in UTF-8 bytes, not the canonical link that
    // is returned.
    require(utf8Length(writeLink(partsOf(input))) <= 4096, "Transport link too long");
    const auto items = QueryView::decode(input.query);
    require(!items || !items->hasRepeatedKey(), "Repeated query parameter");
    // Called for its checks alone; the name is not part of the result.
    nameOf(input.fragment);

    if (transportId == QLatin1String("ss2022")) {
        require(input.scheme == QLatin1String("ss"), "Unexpected transport scheme");
        return canonicalShadowsocks2022(input).canonical;
    }
    requireEmptyPath(input);
    // Comes after the `ss2022` branch, which has no use for `items` because it refuses a query
    // outright.
    require(items.has_value(), "Invalid query encoding");
    // Unlike the helper for main links, this keeps absent and empty apart, which the optional
    // parameters below need.
    const auto value = [&items](const char* key) { return items->value(QLatin1String(key)); };
    LinkParts link = partsOf(input);
    // An empty path and a lone `/` are both accepted, and dropping the path makes them give the
    // same link.
    link.path = {};

    if (transportId == QLatin1String("hysteria2")) {
        require(input.scheme == QLatin1String("hysteria2") || input.scheme == QLatin1String("hy2"),
                "Unexpected transport scheme");
        requireKeysFrom(*items, {QLatin1String("sni"), QLatin1String("insecure"), QLatin1String("obfs"),
                                 QLatin1String("obfs-password")});
        const auto password = percentDecode(input.userInfo);
        require(password && isPrintablePassword(*password), "Invalid Hysteria2 password");
        // Presence is tested before the dereference; the same order matters in the other `sni` and
        // `host` checks.
        require(value("sni") && origin.isHost(*value("sni")), "Hysteria2 server name must be the service host");
        const auto insecure = value("insecure");
        require(!insecure || is(insecure, "0"), "Insecure TLS is not allowed");
        require(is(value("obfs"), "salamander"), "Hysteria2 needs salamander");
        const auto obfsPassword = value("obfs-password");
        require(obfsPassword && isPrintablePassword(*obfsPassword), "Invalid Hysteria2 obfuscation password");
        // Decoding and encoding again gives one spelling for a password however it was escaped in
        // the input, just as `hy2` is rewritten to the long scheme below.
        const QString userInfo = encodeUriComponent(*password);
        link.scheme = u"hysteria2";
        link.userInfo = userInfo;
        return writeLink(link);
    }

    if (transportId == QLatin1String("vless-xhttp")) {
        require(input.scheme == QLatin1String("vless"), "Unexpected transport scheme");
        const auto uuid = percentDecode(input.userInfo);
        require(uuid && isUuidText(*uuid), "Invalid VLESS user id");
        requireKeysFrom(*items, {QLatin1String("encryption"), QLatin1String("security"), QLatin1String("sni"),
                                 QLatin1String("type"), QLatin1String("path"), QLatin1String("mode"),
                                 QLatin1String("host"), QLatin1String("alpn")});
        // These six parameters are mandatory with the values shown, while `host` and `alpn` may be
        // left out and are checked when present.
        require(is(value("encryption"), "none") && is(value("security"), "tls") && value("sni") &&
                    origin.isHost(*value("sni")) && is(value("type"), "xhttp") &&
                    is(value("path"), "/vaziz-ingress") && is(value("mode"), "auto"),
                "Unexpected XHTTP parameters");
        const auto host = value("host");
        require(!host || origin.isHost(*host), "Unexpected XHTTP host");
        const auto alpn = value("alpn");
        require(!alpn || is(alpn, "h2"), "Unexpected XHTTP ALPN");
        link.userInfo = *uuid;
        return writeLink(link);
    }

    // amneziawg
    require(input.scheme == QLatin1String("awg"), "Unexpected transport scheme");
    const std::initializer_list<QLatin1String> keys = {
        QLatin1String("publickey"), QLatin1String("address"), QLatin1String("presharedkey"), QLatin1String("mtu"),
        QLatin1String("jc"),        QLatin1String("jmin"),    QLatin1String("jmax"),         QLatin1String("s1"),
        QLatin1String("s2"),        QLatin1String("s3"),      QLatin1String("s4"),           QLatin1String("h1"),
        QLatin1String("h2"),        QLatin1String("h3"),      QLatin1String("h4")};
    requireKeysFrom(*items, keys);
    // Repeats and foreign keys are already excluded, so a count of 15 means that each of the 15
    // keys is present. The `*value(...)` dereferences below rest on this; an optional parameter
    // would break it.
    require(items->size() == static_cast<qsizetype>(keys.size()), "Missing AmneziaWG parameter");
    const auto privateKey = percentDecode(input.userInfo);
    require(privateKey && isCanonicalKey(*privateKey) && isCanonicalKey(*value("publickey")) &&
                isCanonicalKey(*value("presharedkey")),
            "Invalid AmneziaWG key");
    require(isPrivateHostAddress(*value("address")), "Invalid AmneziaWG address");
    require(is(value("mtu"), "1280"), "Unexpected AmneziaWG MTU");
    qint64 jmin = 0, jmax = 0;
    // The comparison must stay last, because the calls before it fill `jmin` and `jmax`. Equal
    // bounds are allowed: 40 and 40 pass, 70 and 40 do not.
    require(isPlainDecimal(*value("jc"), 0, 128) && isPlainDecimal(*value("jmin"), 0, 4096, &jmin) &&
                isPlainDecimal(*value("jmax"), 0, 4096, &jmax) && jmax >= jmin,
            "Invalid AmneziaWG junk settings");
    for (const char* key : {"s1", "s2", "s3", "s4"}) {
        require(isPlainDecimal(*value(key), 0, 1024), "Invalid AmneziaWG padding");
    }
    qint64 headers[4];
    int count = 0;
    for (const char* key : {"h1", "h2", "h3", "h4"}) {
        qint64 header = 0;
        // The search covers the headers stored so far, so the four values must differ. With h1=5,
        // h2=6 and h3=5 the third search stops at slot 0 instead of reaching slot 2, and the link
        // is refused. Zero is outside the range.
        require(isPlainDecimal(*value(key), 1, 4294967295LL, &header) &&
                    std::find(headers, headers + count, header) == headers + count,
                "Invalid AmneziaWG headers");
        headers[count++] = header;
    }
    const QString userInfo = encodeUriComponent(*privateKey);
    link.userInfo = userInfo;
    return writeLink(link);
}

}  // namespace quil::ServiceLinkRules
