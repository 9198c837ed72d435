#include "app/quil/data/external_subscription.h"

#include "app/core/error/app_error.h"
#include "app/core/utils/validators.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/data/subscription_text.h"
#include "app/quil/domain/subscription_exception.h"
#include "app/utils/bounded_json.h"
#include "app/utils/content_id.h"
#include "app/utils/forbidden_host.h"
#include "app/utils/text_codec.h"

#include <QRegularExpression>
#include <QSet>


namespace quil {

namespace {

using Json = nlohmann::ordered_json;

const QString kUnsupported =
    QStringLiteral("Внешняя подписка не содержит поддерживаемые серверы. Предыдущий список сохранён.");

constexpr qsizetype kMaxExtraCharacters = 4096;

void require(bool condition, const char* text) {
    if (!condition) {
        throw FormatException(QString::fromLatin1(text));
    }
}

bool hasBlankOrControl(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f) {
            return true;
        }
    }
    return false;
}

const QRegularExpression& uuidPattern() {
    static const QRegularExpression re(QStringLiteral("^[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}\\z"));
    return re;
}

LinkUri normalizeShadowsocks(LinkUri link, const LinkUri::QueryItems& items) {
    for (const auto& item : items) {
        require(item.first != QStringLiteral("plugin"), "Shadowsocks plugins are not supported");
    }
    const auto decoded = link.decodedUserInfo();
    require(decoded.has_value(), "Invalid user info encoding");
    QString credentials = *decoded;
    if (!credentials.contains(QLatin1Char(':'))) {
        const auto bytes = decodeBase64Lenient(credentials);
        require(bytes.has_value(), "Invalid Shadowsocks credentials");
        const auto text = decodeUtf8Strict(*bytes);
        require(text.has_value(), "Invalid Shadowsocks credentials");
        credentials = *text;
    }
    const qsizetype colon = credentials.indexOf(QLatin1Char(':'));
    require(colon >= 1 && colon < credentials.size() - 1 && credentials.size() <= 2048,
            "Invalid Shadowsocks credentials");
    static const QStringList methods = {
        QStringLiteral("aes-128-gcm"), QStringLiteral("aes-256-gcm"), QStringLiteral("chacha20-ietf-poly1305"),
        QStringLiteral("xchacha20-ietf-poly1305"), QStringLiteral("2022-blake3-aes-128-gcm"),
        QStringLiteral("2022-blake3-aes-256-gcm"), QStringLiteral("2022-blake3-chacha20-poly1305")};
    require(methods.contains(credentials.left(colon)), "Unsupported Shadowsocks method");
    link.userInfo = QString::fromLatin1(
        credentials.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    link.path.clear();
    link.query.reset();
    return link;
}

LinkUri normalizeHysteria2(LinkUri link, const LinkUri::QueryItems& items) {
    const auto value = [&](const char* key) -> std::optional<QString> {
        for (const auto& [k, v] : items) {
            if (k == QLatin1String(key)) return v;
        }
        return std::nullopt;
    };
    const auto obfs = value("obfs");
    require(!obfs || obfs->isEmpty() || obfs == QStringLiteral("salamander"), "Unsupported obfuscation");
    const auto obfsPassword = value("obfs-password") ? value("obfs-password") : value("obfs_password");
    if (obfs == QStringLiteral("salamander")) {
        require(obfsPassword && !obfsPassword->isEmpty(), "Missing obfuscation password");
    }
    const std::pair<const char*, std::optional<QString>> ordered[] = {
        {"sni", value("sni") ? value("sni") : value("peer")},
        {"alpn", value("alpn")},
        {"obfs", obfs},
        {"obfs-password", obfsPassword},
        {"upmbps", value("upmbps")},
        {"downmbps", value("downmbps")},
    };
    LinkUri::QueryItems canonical;
    for (const auto& [key, v] : ordered) {
        if (v) {
            canonical.append({QString::fromLatin1(key), *v});
        }
    }
    link.setQueryItems(canonical);
    return link;
}

LinkUri normalizeVlessOrTrojan(LinkUri link, const LinkUri::QueryItems& items) {
    const bool trojan = link.scheme == QStringLiteral("trojan");
    const auto value = [&](const char* key) -> std::optional<QString> {
        for (const auto& [k, v] : items) {
            if (k == QLatin1String(key)) return v;
        }
        return std::nullopt;
    };
    const QString type = value("type").value_or(QStringLiteral("tcp"));
    const QString security = value("security").value_or(trojan ? QStringLiteral("tls") : QStringLiteral("none"));
    require(QStringList({QStringLiteral("tcp"), QStringLiteral("ws"), QStringLiteral("grpc"), QStringLiteral("xhttp")})
                .contains(type),
            "Unsupported transport type");
    require(QStringList({QStringLiteral("reality"), QStringLiteral("tls"), QStringLiteral("none")}).contains(security),
            "Unsupported security");
    if (trojan) {
        require(security == QStringLiteral("tls") && type != QStringLiteral("xhttp"), "Unsupported Trojan transport");
    }
    if (security == QStringLiteral("none")) {
        require(type == QStringLiteral("ws"), "Plain links must use WebSocket");
    }
    if (security == QStringLiteral("reality")) {
        require(type == QStringLiteral("tcp") || type == QStringLiteral("grpc") || type == QStringLiteral("xhttp"),
                "Unsupported Reality transport");
    }
    if (!trojan) {
        require(uuidPattern().match(link.userInfo).hasMatch(), "Invalid VLESS user id");
        const auto encryption = value("encryption");
        require(!encryption || encryption == QStringLiteral("none"), "Unsupported VLESS encryption");
        const auto flow = value("flow");
        require(!flow || flow->isEmpty() || flow == QStringLiteral("xtls-rprx-vision"), "Unsupported flow");
        if (flow && !flow->isEmpty()) {
            require(type == QStringLiteral("tcp"), "Flow needs TCP");
        }
        if (security == QStringLiteral("reality")) {
            static const QRegularExpression pbk(QStringLiteral("^[A-Za-z0-9_-]{43}\\z"));
            static const QRegularExpression sid(QStringLiteral("^(?:[0-9a-fA-F]{2}){0,8}\\z"));
            require(pbk.match(value("pbk").value_or(QString())).hasMatch(), "Invalid Reality public key");
            require(sid.match(value("sid").value_or(QString())).hasMatch(), "Invalid Reality short id");
            require(!value("sni").value_or(QString()).isEmpty(), "Missing Reality server name");
        }
    }
    if (type == QStringLiteral("xhttp")) {
        const auto mode = value("mode");
        require(!mode || mode->isEmpty() ||
                    QStringList({QStringLiteral("auto"), QStringLiteral("packet-up"), QStringLiteral("stream-up"),
                                 QStringLiteral("stream-one")})
                        .contains(*mode),
                "Unsupported XHTTP mode");
        if (const auto extra = value("extra")) {
            validateExternalXhttpExtra(*extra);
        }
    }
    static const QStringList kept = {
        QStringLiteral("encryption"), QStringLiteral("type"), QStringLiteral("security"), QStringLiteral("sni"),
        QStringLiteral("fp"), QStringLiteral("alpn"), QStringLiteral("host"), QStringLiteral("path"),
        QStringLiteral("pbk"), QStringLiteral("sid"), QStringLiteral("spx"), QStringLiteral("flow"),
        QStringLiteral("packetEncoding"), QStringLiteral("serviceName"), QStringLiteral("authority"),
        QStringLiteral("mode"), QStringLiteral("extra")};
    LinkUri::QueryItems canonical;
    bool hasType = false, hasSecurity = false;
    for (const auto& item : items) {
        if (!kept.contains(item.first)) {
            continue;
        }
        if (item.first == QStringLiteral("type")) {
            canonical.append({item.first, type});
            hasType = true;
        } else if (item.first == QStringLiteral("security")) {
            canonical.append({item.first, security});
            hasSecurity = true;
        } else {
            canonical.append(item);
        }
    }
    if (!hasType) canonical.append({QStringLiteral("type"), type});
    if (!hasSecurity) canonical.append({QStringLiteral("security"), security});
    link.setQueryItems(canonical);
    return link;
}

}  // namespace

QString externalSubscriptionUrl(const QString& text) {
    const auto refuse = [] {
        return SubscriptionException(QStringLiteral("Введите HTTPS-ссылку на внешнюю подписку."));
    };
    const QString trimmed = trimUnicode(text);
    auto link = LinkUri::parse(trimmed);
    if (!link || link->scheme != QStringLiteral("https") || !link->hasAuthority || !link->userInfo.isEmpty() ||
        (link->port && *link->port != 443)) {
        throw refuse();
    }
    static const QRegularExpression hostPattern(QStringLiteral(
        "^(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\\.)+[a-zA-Z]{2,63}\\z"));
    const QString& host = link->host;
    if (host.size() > 253 || !hostPattern.match(host).hasMatch() || isForbiddenHost(host) ||
        host.endsWith(QStringLiteral(".local")) || ServiceOrigin::current().isHost(host)) {
        throw refuse();
    }
    if (trimmed.size() > 2048 || hasBlankOrControl(trimmed) || link->path.isEmpty() ||
        link->path == QStringLiteral("/")) {
        throw refuse();
    }
    link->fragment.reset();
    return link->toString();
}

LinkUri normalizeExternalLink(const QString& text) {
    require(text.size() <= 8192, "Link too long");
    auto parsed = LinkUri::parse(text);
    require(parsed.has_value() && parsed->hasAuthority, "Not a link");
    LinkUri link = *parsed;
    if (link.scheme == QStringLiteral("hy2")) {
        link.scheme = QStringLiteral("hysteria2");
    }
    require(QStringList({QStringLiteral("vless"), QStringLiteral("trojan"), QStringLiteral("hysteria2"), QStringLiteral("ss")})
                .contains(link.scheme),
            "Unsupported scheme");
    require(!link.host.isEmpty(), "Missing host");
    require(link.portWritten && link.port && *link.port >= 1, "Missing port");
    require(!link.hasRepeatedQueryKey(), "Repeated query parameter");
    require(!isForbiddenHost(link.host), "Forbidden address");
    const auto items = link.queryItems();
    require(items.has_value(), "Invalid query encoding");
    for (const auto& [key, value] : *items) {
        if (key == QStringLiteral("allowInsecure") || key == QStringLiteral("insecure")) {
            const QString lower = value.toLower();
            require(lower != QStringLiteral("1") && lower != QStringLiteral("true") && lower != QStringLiteral("yes"),
                    "Insecure TLS is not allowed");
        }
        require(value.size() <= (key == QStringLiteral("extra") ? kMaxExtraCharacters : 2048) &&
                    !hasControlCharacter(value),
                "Invalid query value");
    }
    if (link.scheme == QStringLiteral("ss")) {
        return normalizeShadowsocks(link, *items);
    }
    const auto user = link.decodedUserInfo();
    require(user && !user->isEmpty() && user->size() <= 2048 && !hasControlCharacter(*user), "Invalid user info");
    if (link.scheme == QStringLiteral("hysteria2")) {
        return normalizeHysteria2(link, *items);
    }
    return normalizeVlessOrTrojan(link, *items);
}

void validateExternalXhttpExtra(const QString& text) {
    require(text.size() <= kMaxExtraCharacters, "Invalid XHTTP extra");
    const auto parsed = parseBoundedJson(text.toStdString(), kMaxSubscriptionJsonDepth);
    require(parsed.has_value() && parsed->is_object(), "Invalid XHTTP extra");
    const Json& document = *parsed;
    static const QStringList topKeys = {
        QStringLiteral("mode"), QStringLiteral("xmux"), QStringLiteral("noGRPCHeader"), QStringLiteral("noSSEHeader"),
        QStringLiteral("scMaxBufferedPosts"), QStringLiteral("scMaxEachPostBytes"), QStringLiteral("scMinPostsIntervalMs"),
        QStringLiteral("scStreamUpServerSecs"), QStringLiteral("xPaddingBytes")};
    static const QStringList xmuxKeys = {
        QStringLiteral("maxConcurrency"), QStringLiteral("maxConnections"), QStringLiteral("cMaxReuseTimes"),
        QStringLiteral("hMaxRequestTimes"), QStringLiteral("hMaxReusableSecs"), QStringLiteral("hKeepAlivePeriod")};
    const auto shortText = [](const Json& v) {
        return v.is_string() && QString::fromStdString(v.get<std::string>()).size() <= 64;
    };
    for (const auto& [key, value] : document.items()) {
        const QString name = QString::fromStdString(key);
        require(topKeys.contains(name), "Unexpected XHTTP extra key");
        if (name == QStringLiteral("xmux")) {
            require(value.is_object(), "Invalid xmux");
            for (const auto& [muxKey, muxValue] : value.items()) {
                require(xmuxKeys.contains(QString::fromStdString(muxKey)), "Unexpected xmux key");
                require(muxValue.is_number_integer() || shortText(muxValue), "Invalid xmux value");
            }
        } else if (name == QStringLiteral("mode")) {
            require(value.is_string() &&
                        QStringList({QStringLiteral("auto"), QStringLiteral("packet-up"), QStringLiteral("stream-up"),
                                     QStringLiteral("stream-one")})
                            .contains(QString::fromStdString(value.get<std::string>())),
                    "Invalid XHTTP extra mode");
        } else {
            require(value.is_number() || value.is_boolean() || shortText(value), "Invalid XHTTP extra value");
        }
    }
}

QString externalNodeId(const QString& sourceNamespace, const QString& canonicalWithoutFragment) {
    return contentId(Json::array({"quil-external-node-v1", sourceNamespace.toStdString(),
                                  canonicalWithoutFragment.toStdString()}));
}

std::vector<VpnMode> parseExternalLinks(const QStringList& links, bool allowEquivalentDuplicates,
                                        const QString& sourceNamespace) {
    try {
        require(!links.isEmpty() && links.size() <= 512, "Invalid link count");
        std::vector<VpnMode> modes;
        QSet<QString> ids;
        for (const QString& text : links) {
            LinkUri link = normalizeExternalLink(text);
            const auto decoded = link.decodedFragment();
            require(decoded.has_value(), "Invalid name encoding");
            const QString name = trimUnicode(*decoded);
            require(!name.isEmpty() && name.size() <= 100 && !hasControlCharacter(name), "Invalid name");
            const QString canonical = link.toString();
            LinkUri bare = link;
            bare.fragment.reset();
            const QString id = externalNodeId(sourceNamespace, bare.toString());
            if (ids.contains(id)) {
                require(allowEquivalentDuplicates, "Duplicate server");
                continue;
            }
            ids.insert(id);
            modes.emplace_back(id, name, canonical, false, std::nullopt, std::vector<VpnTransportAlternative>{},
                               VpnModeOrigin::external);
        }
        return modes;
    } catch (const AppError&) {
        throw SubscriptionException(kUnsupported);
    }
}

ExternalSubscriptionSnapshot parseExternalSubscription(const QString& url, const QString& body,
                                                       std::optional<QDateTime> now) {
    const QString validUrl = externalSubscriptionUrl(url);
    if (body.toUtf8().size() > kMaxSubscriptionBodyBytes) {
        throw SubscriptionException(QStringLiteral("Ответ внешней подписки слишком большой."));
    }
    QStringList lines;
    try {
        static const QRegularExpression plain(QStringLiteral("^(?:vless|trojan|hysteria2|hy2|ss)://|^#"));
        lines = subscriptionLines(decodeSubscriptionBody(body, plain));
    } catch (const AppError&) {
        throw SubscriptionException(kUnsupported);
    }
    QStringList links;
    for (const QString& line : lines) {
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#'))) {
            links << line;
        }
    }
    return {validUrl, parseExternalLinks(links, false, validUrl), now.value_or(QDateTime::currentDateTime())};
}

}  // namespace quil

namespace quil {

QString ExternalSubscriptionSnapshot::encode() const {
    QStringList uris;
    for (const auto& mode : modes) {
        uris << mode.uri();
    }
    const nlohmann::ordered_json object = {{"version", 1},
                                           {"origin", "external"},
                                           {"url", url.toStdString()},
                                           {"updatedAt", toUtcIsoString(updatedAt).toStdString()},
                                           {"body", uris.join(QLatin1Char('\n')).toStdString()}};
    return QString::fromStdString(object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict));
}

ExternalSubscriptionSnapshot ExternalSubscriptionSnapshot::decode(const QString& text) {
    try {
        const QByteArray bytes = text.toUtf8();
        std::optional<Json> parsed;
        if (bytes.size() <= kMaxSubscriptionCacheBytes) {
            parsed = parseBoundedJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                      kMaxSubscriptionJsonDepth);
        }
        require(parsed.has_value() && parsed->is_object(), "Invalid external snapshot");
        const Json& object = *parsed;
        const auto textField = [&object](const char* key) -> std::optional<std::string> {
            const auto found = object.find(key);
            if (found == object.end() || !found->is_string()) {
                return std::nullopt;
            }
            return found->get<std::string>();
        };
        const auto version = object.find("version");
        const auto url = textField("url");
        const auto body = textField("body");
        const auto time = textField("updatedAt");
        require(version != object.end() && exactInteger<std::int64_t>(*version) == 1 &&
                    textField("origin") == "external" && url && body && time,
                "Invalid external snapshot");
        const auto updatedAt = parseIsoDateTime(QString::fromStdString(*time));
        require(updatedAt.has_value(), "Invalid external snapshot time");
        const QString address = externalSubscriptionUrl(QString::fromStdString(*url));
        return parseExternalSubscription(address, QString::fromStdString(*body), *updatedAt);
    } catch (const AppError&) {
    }
    throw SubscriptionException(
        QStringLiteral("Сохранённая внешняя подписка повреждена. Импортируйте её ещё раз."));
}

}  // namespace quil
