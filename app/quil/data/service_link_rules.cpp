#include "app/quil/data/service_link_rules.h"

#include "app/core/error/app_error.h"
#include "app/core/utils/validators.h"
#include "app/quil/data/service_origin.h"
#include "app/utils/content_id.h"
#include "app/utils/text_codec.h"

#include <QRegularExpression>
#include <QSet>

namespace quil::ServiceLinkRules {

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const QString& text) {
    throw FormatException(text);
}

void require(bool condition, const char* text) {
    if (!condition) {
        fail(QString::fromLatin1(text));
    }
}

bool matches(const QString& pattern, const QString& text) {
    // Each rule's pattern is anchored with \z so a trailing newline cannot slip through. The few
    // patterns are compiled once per thread.
    thread_local QHash<QString, QRegularExpression> compiled;
    auto it = compiled.find(pattern);
    if (it == compiled.end()) {
        it = compiled.insert(pattern, QRegularExpression(pattern));
    }
    return it->match(text).hasMatch();
}

const QString kUuidPattern = QStringLiteral("^[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}\\z");

LinkUri::QueryItems itemsOf(const LinkUri& link) {
    auto items = link.queryItems();
    require(items.has_value(), "Invalid query encoding");
    return *items;
}

std::optional<QString> valueOf(const LinkUri::QueryItems& items, const char* key) {
    for (const auto& [k, v] : items) {
        if (k == QLatin1String(key)) {
            return v;
        }
    }
    return std::nullopt;
}

void requireUniqueKeys(const LinkUri& link) {
    require(!link.hasRepeatedQueryKey(), "Repeated query parameter");
}

void requireKeysFrom(const LinkUri::QueryItems& items, const QStringList& allowed) {
    for (const auto& item : items) {
        require(allowed.contains(item.first), "Unexpected query parameter");
    }
}

void requireWrittenPort(const LinkUri& link) {
    require(link.portWritten && link.port && *link.port >= 1 && *link.port <= 65535, "Missing port");
}

void requireEmptyPath(const LinkUri& link) {
    require(link.path.isEmpty() || link.path == QStringLiteral("/"), "Unexpected path");
}

bool isPrintablePassword(const QString& text) {
    if (text.size() < 8 || text.size() > 256) {
        return false;
    }
    for (const QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f) {
            return false;
        }
    }
    return true;
}

// A plain decimal integer (no sign, no leading zeros, no blanks) within [low, high].
bool isPlainDecimal(const QString& text, qint64 low, qint64 high, qint64* out = nullptr) {
    if (!matches(QStringLiteral("^(0|[1-9][0-9]{0,9})\\z"), text)) {
        return false;
    }
    const qint64 value = text.toLongLong();
    if (value < low || value > high) {
        return false;
    }
    if (out) {
        *out = value;
    }
    return true;
}

bool isCanonicalKey(const QString& text) {
    const QByteArray bytes = QByteArray::fromBase64(text.toLatin1());
    if (bytes.size() != 32 || bytes.count('\0') == 32) {
        return false;
    }
    return QString::fromLatin1(bytes.toBase64()) == text;
}

bool isPrivateHostAddress(const QString& text) {
    static const QString octet = QStringLiteral("(0|[1-9][0-9]{0,2})");
    const QRegularExpression re(QStringLiteral("^") + octet + QStringLiteral("\\.") + octet +
                                QStringLiteral("\\.") + octet + QStringLiteral("\\.") + octet +
                                QStringLiteral("/32\\z"));
    const auto match = re.match(text);
    if (!match.hasMatch()) {
        return false;
    }
    int parts[4];
    for (int i = 0; i < 4; ++i) {
        parts[i] = match.captured(i + 1).toInt();
        if (parts[i] > 255) {
            return false;
        }
    }
    return parts[0] == 10 || (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) ||
           (parts[0] == 192 && parts[1] == 168);
}

}  // namespace

QString linkName(const LinkUri& link) {
    const auto decoded = link.decodedFragment();
    require(decoded.has_value(), "Invalid name encoding");
    const QString name = trimUnicode(*decoded);
    require(!name.isEmpty() && name.size() <= 100, "Invalid name length");
    require(!hasControlCharacter(name), "Invalid name character");
    return name;
}

VpnMode parseVlessServiceLink(const QString& text, int position, const Markers& markers) {
    Q_UNUSED(position);
    const auto parsed = LinkUri::parse(text);
    require(parsed && parsed->scheme == QStringLiteral("vless"), "Not a VLESS link");
    LinkUri link = *parsed;
    require(!link.host.isEmpty(), "Missing host");
    requireWrittenPort(link);
    require(matches(kUuidPattern, link.userInfo), "Invalid VLESS user id");
    requireUniqueKeys(link);
    const auto items = itemsOf(link);
    for (const char* key : {"allowInsecure", "insecure"}) {
        const auto value = valueOf(items, key);
        require(value != QStringLiteral("1") && value != QStringLiteral("true"), "Insecure TLS is not allowed");
    }
    const auto security = valueOf(items, "security");
    const auto type = valueOf(items, "type");
    const bool reality = security == QStringLiteral("reality") && (!type || type == QStringLiteral("tcp"));
    if (!reality) {
        require(security == QStringLiteral("tls") && type == QStringLiteral("ws"), "Unsupported VLESS transport");
    }
    const auto& origin = ServiceOrigin::current();
    if (!markers.transports.empty()) {
        require(!reality, "Reality link cannot carry transports");
        require(origin.isHost(link.host) && link.port == origin.port, "Transports need the service host");
    }
    if (reality) {
        require(matches(QStringLiteral("^[A-Za-z0-9_-]{43}\\z"), valueOf(items, "pbk").value_or(QString())),
                "Invalid Reality public key");
        require(matches(QStringLiteral("^[0-9a-fA-F]{0,16}\\z"), valueOf(items, "sid").value_or(QString())),
                "Invalid Reality short id");
        require(!valueOf(items, "sni").value_or(QString()).isEmpty(), "Missing Reality server name");
    }

    static const QStringList kept = {
        QStringLiteral("encryption"), QStringLiteral("type"), QStringLiteral("security"),
        QStringLiteral("sni"),        QStringLiteral("fp"),   QStringLiteral("alpn"),
        QStringLiteral("host"),       QStringLiteral("path"), QStringLiteral("pbk"),
        QStringLiteral("sid"),        QStringLiteral("spx"),  QStringLiteral("flow"),
        QStringLiteral("packetEncoding")};
    LinkUri::QueryItems keptItems;
    for (const auto& item : items) {
        if (kept.contains(item.first)) {
            keptItems.append(item);
        }
    }
    link.setQueryItems(keptItems);

    const QString name = linkName(link);
    for (const auto& alternative : markers.transports) {
        const auto alternativeLink = LinkUri::parse(alternative.uri);
        require(alternativeLink && linkName(*alternativeLink) == name, "Transport name differs from its mode");
    }

    QString id;
    if (markers.id) {
        id = *markers.id;
    } else {
        id = contentId(Json::array({link.host.toStdString(), *link.port,
                                    type.value_or(QStringLiteral("tcp")).toStdString(),
                                    security.value_or(QString()).toStdString(),
                                    valueOf(items, "path").value_or(QString()).toStdString(),
                                    valueOf(items, "sni").value_or(QString()).toStdString(),
                                    valueOf(items, "host").value_or(QString()).toStdString()}));
    }
    return VpnMode(id, name, link.toString(), markers.technical.value_or(reality), markers.description,
                   markers.transports, VpnModeOrigin::owned);
}

VpnMode parseShadowsocks2022(const LinkUri& input, std::optional<QString> id,
                             std::optional<QString> description) {
    static const QString kMethod = QStringLiteral("2022-blake3-aes-256-gcm");
    require(input.hasAuthority && !input.host.isEmpty(), "Missing host");
    requireWrittenPort(input);
    requireEmptyPath(input);
    require(!input.query.has_value(), "Unexpected query");
    const auto userInfo = input.decodedUserInfo();
    require(userInfo.has_value(), "Invalid user info encoding");
    const qsizetype colon = userInfo->indexOf(QLatin1Char(':'));
    require(colon > 0, "Missing Shadowsocks method");
    require(userInfo->left(colon) == kMethod, "Unsupported Shadowsocks method");
    const QString keyPart = userInfo->mid(colon + 1);
    const QStringList keys = keyPart.split(QLatin1Char(':'));
    require(keys.size() == 1 || keys.size() == 2, "Invalid Shadowsocks key count");
    for (const QString& key : keys) {
        const auto decoded = decodeBase64Lenient(key);
        require(!key.isEmpty() && decoded && decoded->size() == 32, "Invalid Shadowsocks key");
    }
    const QString name = linkName(input);

    LinkUri link = input;
    link.userInfo = encodeUriComponent(kMethod) + QLatin1Char(':') + encodeUriComponent(keyPart);
    link.path.clear();
    const QString modeId = id ? *id
                              : contentId(Json::array({link.host.toStdString(), *link.port, "shadowsocks",
                                                       kMethod.toStdString()}));
    return VpnMode(modeId, name, link.toString(), true, std::move(description), {}, VpnModeOrigin::owned);
}

QString parseVelmorTransport(const QString& transportId, const LinkUri& input) {
    static const QHash<QString, int> ports = {{QStringLiteral("ss2022"), 9444},
                                              {QStringLiteral("hysteria2"), 9445},
                                              {QStringLiteral("vless-xhttp"), 9446},
                                              {QStringLiteral("amneziawg"), 9447}};
    require(ports.contains(transportId), "Unknown transport");
    const auto& origin = ServiceOrigin::current();
    require(origin.isHost(input.host), "Transport must use the service host");
    require(input.portWritten && input.port == ports.value(transportId), "Unexpected transport port");
    require(input.toString().toUtf8().size() <= 4096, "Transport link too long");
    requireUniqueKeys(input);
    linkName(input);

    if (transportId == QStringLiteral("ss2022")) {
        require(input.scheme == QStringLiteral("ss"), "Unexpected transport scheme");
        return parseShadowsocks2022(input, std::nullopt, std::nullopt).uri();
    }
    requireEmptyPath(input);
    const auto items = itemsOf(input);
    LinkUri link = input;
    link.path.clear();

    if (transportId == QStringLiteral("hysteria2")) {
        require(input.scheme == QStringLiteral("hysteria2") || input.scheme == QStringLiteral("hy2"),
                "Unexpected transport scheme");
        requireKeysFrom(items, {QStringLiteral("sni"), QStringLiteral("insecure"), QStringLiteral("obfs"),
                                QStringLiteral("obfs-password")});
        const auto password = input.decodedUserInfo();
        require(password && isPrintablePassword(*password), "Invalid Hysteria2 password");
        require(origin.isHost(valueOf(items, "sni").value_or(QString())) && valueOf(items, "sni"),
                "Hysteria2 server name must be the service host");
        const auto insecure = valueOf(items, "insecure");
        require(!insecure || insecure == QStringLiteral("0"), "Insecure TLS is not allowed");
        require(valueOf(items, "obfs") == QStringLiteral("salamander"), "Hysteria2 needs salamander");
        const auto obfsPassword = valueOf(items, "obfs-password");
        require(obfsPassword && isPrintablePassword(*obfsPassword), "Invalid Hysteria2 obfuscation password");
        link.scheme = QStringLiteral("hysteria2");
        link.userInfo = encodeUriComponent(*password);
        return link.toString();
    }

    if (transportId == QStringLiteral("vless-xhttp")) {
        require(input.scheme == QStringLiteral("vless"), "Unexpected transport scheme");
        const auto uuid = input.decodedUserInfo();
        require(uuid && matches(kUuidPattern, *uuid), "Invalid VLESS user id");
        requireKeysFrom(items, {QStringLiteral("encryption"), QStringLiteral("security"), QStringLiteral("sni"),
                                QStringLiteral("type"), QStringLiteral("path"), QStringLiteral("mode"),
                                QStringLiteral("host"), QStringLiteral("alpn")});
        require(valueOf(items, "encryption") == QStringLiteral("none") &&
                    valueOf(items, "security") == QStringLiteral("tls") &&
                    valueOf(items, "sni") && origin.isHost(*valueOf(items, "sni")) &&
                    valueOf(items, "type") == QStringLiteral("xhttp") &&
                    valueOf(items, "path") == QStringLiteral("/vaziz-ingress") &&
                    valueOf(items, "mode") == QStringLiteral("auto"),
                "Unexpected XHTTP parameters");
        const auto host = valueOf(items, "host");
        require(!host || origin.isHost(*host), "Unexpected XHTTP host");
        const auto alpn = valueOf(items, "alpn");
        require(!alpn || alpn == QStringLiteral("h2"), "Unexpected XHTTP ALPN");
        link.userInfo = *uuid;
        return link.toString();
    }

    // amneziawg
    require(input.scheme == QStringLiteral("awg"), "Unexpected transport scheme");
    static const QStringList keys = {
        QStringLiteral("publickey"), QStringLiteral("address"), QStringLiteral("presharedkey"),
        QStringLiteral("mtu"), QStringLiteral("jc"), QStringLiteral("jmin"), QStringLiteral("jmax"),
        QStringLiteral("s1"), QStringLiteral("s2"), QStringLiteral("s3"), QStringLiteral("s4"),
        QStringLiteral("h1"), QStringLiteral("h2"), QStringLiteral("h3"), QStringLiteral("h4")};
    requireKeysFrom(items, keys);
    require(items.size() == keys.size(), "Missing AmneziaWG parameter");
    const auto privateKey = input.decodedUserInfo();
    require(privateKey && isCanonicalKey(*privateKey) &&
                isCanonicalKey(*valueOf(items, "publickey")) && isCanonicalKey(*valueOf(items, "presharedkey")),
            "Invalid AmneziaWG key");
    require(isPrivateHostAddress(*valueOf(items, "address")), "Invalid AmneziaWG address");
    require(valueOf(items, "mtu") == QStringLiteral("1280"), "Unexpected AmneziaWG MTU");
    qint64 jmin = 0, jmax = 0;
    require(isPlainDecimal(*valueOf(items, "jc"), 0, 128) && isPlainDecimal(*valueOf(items, "jmin"), 0, 4096, &jmin) &&
                isPlainDecimal(*valueOf(items, "jmax"), 0, 4096, &jmax) && jmax >= jmin,
            "Invalid AmneziaWG junk settings");
    for (const char* key : {"s1", "s2", "s3", "s4"}) {
        require(isPlainDecimal(*valueOf(items, key), 0, 1024), "Invalid AmneziaWG padding");
    }
    QSet<qint64> headers;
    for (const char* key : {"h1", "h2", "h3", "h4"}) {
        qint64 value = 0;
        require(isPlainDecimal(*valueOf(items, key), 1, 4294967295LL, &value) && !headers.contains(value),
                "Invalid AmneziaWG headers");
        headers.insert(value);
    }
    link.userInfo = encodeUriComponent(*privateKey);
    return link.toString();
}

}  // namespace quil::ServiceLinkRules
