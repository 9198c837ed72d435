/*
 * Turns proxy links and subscription bodies from other providers into canonical VpnMode entries
 * and keeps them as a snapshot that can be cached. Each link passes through normalize, which
 * checks it and rewrites it in one form; parseExternalLinks derives the node id from that form, so
 * the rewriting rules decide which links count as the same server. The checks throw
 * FormatException, and the functions that take a whole list, body or cached text replace it with a
 * SubscriptionException carrying a sentence for the user. A snapshot stores links, not ids: decode
 * runs them through the same parser as a fresh download, so a cached list has to meet the same
 * rules.
 */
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
#include "app/utils/link_syntax.h"
#include "app/utils/text_codec.h"

#include <QRegularExpression>
#include <QSet>


namespace quil {

namespace {

using Json = nlohmann::ordered_json;

// Covers each failed check of a link list or body alike. The text of the FormatException behind it
// is dropped, so the user isn't told which link was at fault.
const QString kUnsupported =
    QStringLiteral("Внешняя подписка не содержит поддерживаемые серверы. Предыдущий список сохранён.");

// Shared by the query check in normalize and by validateExternalXhttpExtra; other query values
// stop at 2048. Both count UTF-16 code units.
constexpr qsizetype kMaxExtraCharacters = 4096;

// The condition is evaluated before the call, so callers that test an optional and then read it
// must put both in one short-circuiting expression or in two calls in that order.
void require(bool condition, const char* text) {
    if (!condition) {
        throw FormatException(QString::fromLatin1(text));
    }
}

// The first comparison takes in the space along with tab, line feed and the other ASCII controls.
// Blanks outside ASCII, such as U+00A0, don't count.
bool hasBlankOrControl(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f) {
            return true;
        }
    }
    return false;
}

// Compares whole names, case included, so "TCP" is not "tcp". An empty value matches none of the
// lists used here.
bool isOneOf(QStringView value, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (value == QLatin1String(name)) {
            return true;
        }
    }
    return false;
}

// The canonical form of a link as the parts it is written from: views over the link's text, its
// split, or the strings normalising had to make. Moving it moves no characters, so the views
// stay valid.
struct NormalizedLink {
    // Kept beside the parts because normalizeExternalLink still reads the host text and the
    // "written" flags from it.
    LinkView link;
    LinkParts parts;
    // Holds the re-encoded credentials of an ss link. It stays empty for the other schemes, whose
    // user info is left as parsed.
    QString userInfo;
    // Has to be complete before parts.query is pointed at it: a later append could reallocate the
    // characters under the view.
    QString query;
};

// Credentials may come as plain "method:password" or as Base64 of it, and both leave as unpadded
// Base64url. For example, "aes-128-gcm:pw" and "YWVzLTEyOC1nY206cHc" both end as the latter, so
// they give the same node id.
void normalizeShadowsocks(NormalizedLink& link, const QueryView& items) {
    for (const auto& item : items) {
        // Refused rather than ignored: the query is dropped at the end, and the entry would then
        // silently lack the plugin that the link asks for.
        require(item.key != QLatin1String("plugin"), "Shadowsocks plugins are not supported");
    }
    const auto decoded = percentDecode(link.parts.userInfo);
    require(decoded.has_value(), "Invalid user info encoding");
    QString credentials = *decoded;
    // The Base64 alphabets have no colon, so one in the text means the credentials are already
    // plain.
    if (!credentials.contains(QLatin1Char(':'))) {
        const auto bytes = decodeBase64Lenient(credentials);
        require(bytes.has_value(), "Invalid Shadowsocks credentials");
        const auto text = decodeUtf8Strict(*bytes);
        require(text.has_value(), "Invalid Shadowsocks credentials");
        credentials = *text;
    }
    // Splits at the first colon, so a password may hold more of them. A missing colon gives -1 and
    // fails the lower bound; "a:" has its colon at 1 and size 2, so 1 < 1 fails and the empty
    // password is refused.
    const qsizetype colon = credentials.indexOf(QLatin1Char(':'));
    require(colon >= 1 && colon < credentials.size() - 1 && credentials.size() <= 2048,
            "Invalid Shadowsocks credentials");
    require(isOneOf(QStringView(credentials).left(colon),
                    {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                     "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}),
            "Unsupported Shadowsocks method");
    link.userInfo = QString::fromLatin1(
        credentials.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    link.parts.userInfo = link.userInfo;
    // Path and query are no part of the canonical form, so ss links that differ just there share
    // an id.
    link.parts.path = {};
    link.parts.query.reset();
}

// Builds the query anew from a fixed list of keys and leaves out what isn't on it. The order in
// the source link therefore has no effect on the node id.
void normalizeHysteria2(NormalizedLink& link, const QueryView& items) {
    const auto value = [&items](const char* key) { return items.value(QLatin1String(key)); };
    const auto obfs = value("obfs");
    require(!obfs || obfs->isEmpty() || *obfs == QLatin1String("salamander"), "Unsupported obfuscation");
    // The spelling with a dash wins whenever it is present, even with an empty value; the
    // underscore is a fallback for a missing key, not for an empty one.
    const auto obfsPassword = value("obfs-password") ? value("obfs-password") : value("obfs_password");
    if (obfs && *obfs == QLatin1String("salamander")) {
        require(obfsPassword && !obfsPassword->isEmpty(), "Missing obfuscation password");
    }
    // The array order is the output order and so part of the id: "alpn=h3&peer=x" becomes
    // "sni=x&alpn=h3". Reordering the rows would change the ids of existing servers.
    const std::pair<QStringView, std::optional<QStringView>> ordered[] = {
        {u"sni", value("sni") ? value("sni") : value("peer")},
        {u"alpn", value("alpn")},
        {u"obfs", obfs},
        {u"obfs-password", obfsPassword},
        {u"upmbps", value("upmbps")},
        {u"downmbps", value("downmbps")},
    };
    bool any = false;
    for (const auto& [key, v] : ordered) {
        // Tests for presence, not content: a key written with an empty value is kept as an empty
        // item.
        if (v) {
            appendQueryItem(link.query, key, *v);
            any = true;
        }
    }
    // With nothing kept, the query is unset instead of empty, so the link equals one that never
    // had a query.
    link.parts.query = any ? std::optional<QStringView>(link.query) : std::nullopt;
}

// Settles transport and security first, filling in defaults, then checks the combinations and
// rewrites the query. The defaults meet the same rules as written values: a VLESS link without a
// query counts as tcp with no security and is refused by the WebSocket rule, while a bare Trojan
// link counts as tcp with tls and passes.
void normalizeVlessOrTrojan(NormalizedLink& link, const QueryView& items) {
    const bool trojan = link.parts.scheme == QLatin1String("trojan");
    const auto value = [&items](const char* key) { return items.value(QLatin1String(key)); };
    const QStringView type = value("type").value_or(u"tcp");
    const QStringView security = value("security").value_or(trojan ? u"tls" : u"none");
    require(isOneOf(type, {"tcp", "ws", "grpc", "xhttp"}), "Unsupported transport type");
    require(isOneOf(security, {"reality", "tls", "none"}), "Unsupported security");
    if (trojan) {
        require(security == QLatin1String("tls") && type != QLatin1String("xhttp"), "Unsupported Trojan transport");
    }
    // A Trojan link has been held to tls above, so this rule and the Reality one below concern
    // VLESS alone.
    if (security == QLatin1String("none")) {
        require(type == QLatin1String("ws"), "Plain links must use WebSocket");
    }
    if (security == QLatin1String("reality")) {
        // Of the four transports accepted above, this shuts out ws.
        require(isOneOf(type, {"tcp", "grpc", "xhttp"}), "Unsupported Reality transport");
    }
    if (!trojan) {
        require(isUuidText(link.parts.userInfo), "Invalid VLESS user id");
        const auto encryption = value("encryption");
        require(!encryption || *encryption == QLatin1String("none"), "Unsupported VLESS encryption");
        const auto flow = value("flow");
        // An empty flow counts as no flow and puts no demand on the transport.
        require(!flow || flow->isEmpty() || *flow == QLatin1String("xtls-rprx-vision"), "Unsupported flow");
        if (flow && !flow->isEmpty()) {
            require(type == QLatin1String("tcp"), "Flow needs TCP");
        }
        if (security == QLatin1String("reality")) {
            require(isRealityPublicKey(value("pbk").value_or(QStringView())), "Invalid Reality public key");
            const QStringView sid = value("sid").value_or(QStringView());
            // The even length keeps the id to whole bytes: "ab" passes that test and "abc" fails.
            // A missing sid is treated as empty text, whose length of 0 is even.
            require(sid.size() % 2 == 0 && isHexText(sid, 0, 16), "Invalid Reality short id");
            require(!value("sni").value_or(QStringView()).isEmpty(), "Missing Reality server name");
        }
    }
    if (type == QLatin1String("xhttp")) {
        const auto mode = value("mode");
        require(!mode || mode->isEmpty() || isOneOf(*mode, {"auto", "packet-up", "stream-up", "stream-one"}),
                "Unsupported XHTTP mode");
        if (const auto extra = value("extra")) {
            // The document is checked but not reformatted; its text goes into the query below as
            // it came, so a difference in JSON spacing is a difference in the id.
            validateExternalXhttpExtra(extra->toString());
        }
    }
    // The 32 spare characters hold defaults that may be added at the end: "&type=tcp&security=tls"
    // takes 22. This only saves reallocations; the string can still grow if encoding makes it
    // longer.
    link.query.reserve(link.parts.query ? link.parts.query->size() + 32 : 32);
    bool hasType = false, hasSecurity = false;
    // Known keys keep their source order here, unlike in the Hysteria2 form, so the same
    // parameters in another order give another node id. Unknown keys are skipped without an error.
    for (const auto& item : items) {
        if (!isOneOf(item.key, {"encryption", "type", "security", "sni", "fp", "alpn", "host", "path", "pbk", "sid",
                                "spx", "flow", "packetEncoding", "serviceName", "authority", "mode", "extra"})) {
            continue;
        }
        if (item.key == QLatin1String("type")) {
            appendQueryItem(link.query, item.key, type);
            hasType = true;
        } else if (item.key == QLatin1String("security")) {
            appendQueryItem(link.query, item.key, security);
            hasSecurity = true;
        } else {
            appendQueryItem(link.query, item.key, item.value);
        }
    }
    // Defaults are written out, so a link that leaves them to the reader matches one that states
    // them last: a Trojan query "sni=x&foo=1" becomes "sni=x&type=tcp&security=tls".
    if (!hasType) appendQueryItem(link.query, u"type", type);
    if (!hasSecurity) appendQueryItem(link.query, u"security", security);
    // Taken after the last append, when the characters no longer move.
    link.parts.query = QStringView(link.query);
}

// The canonical form of a proxy link of another provider, read once as views over `text`.
NormalizedLink normalize(QStringView text) {
    // Bounds the work of all later steps. The result holds views, so the caller must keep the text
    // alive for as long as it uses the link.
    require(text.size() <= 8192, "Link too long");
    auto parsed = LinkView::parse(text);
    require(parsed.has_value() && parsed->hasAuthority, "Not a link");
    NormalizedLink out;
    out.link = std::move(*parsed);
    const LinkView& link = out.link;
    // Starts as a copy of the parsed parts, which the scheme functions then change. The short
    // spelling hy2 is replaced here, so both spellings reach the same branch and the same id.
    out.parts = {link.scheme == QLatin1String("hy2") ? QStringView(u"hysteria2") : link.scheme,
                 link.hasAuthority,
                 link.userInfo,
                 link.host,
                 link.port,
                 link.path,
                 link.query,
                 link.fragment};
    const QStringView scheme = out.parts.scheme;
    require(isOneOf(scheme, {"vless", "trojan", "hysteria2", "ss"}), "Unsupported scheme");
    require(!link.host.isEmpty(), "Missing host");
    // The port must stand in the link itself; no scheme default is filled in, and port 0 is
    // refused.
    require(link.portWritten && link.port && *link.port >= 1, "Missing port");
    const auto items = QueryView::decode(link.query);
    // A lookup by key yields a single value, while the VLESS and Trojan rewrite copies each item.
    // With a repeated key, the value checked and the values written could differ.
    require(!items || !items->hasRepeatedKey(), "Repeated query parameter");
    require(!isForbiddenHost(link.host), "Forbidden address");
    // Must come before the loop, which dereferences the items. The two checks above can run
    // without them, so a forbidden host is reported ahead of a broken query.
    require(items.has_value(), "Invalid query encoding");
    for (const auto& [key, value] : *items) {
        // Just the affirmative values are refused, in any letter case. "insecure=0" passes and
        // then vanishes, as no scheme function keeps this key.
        if (key == QLatin1String("allowInsecure") || key == QLatin1String("insecure")) {
            const QString lower = value.toString().toLower();
            require(lower != QLatin1String("1") && lower != QLatin1String("true") && lower != QLatin1String("yes"),
                    "Insecure TLS is not allowed");
        }
        require(value.size() <= (key == QLatin1String("extra") ? kMaxExtraCharacters : 2048) &&
                    !hasControlCharacter(value),
                "Invalid query value");
    }
    if (scheme == QLatin1String("ss")) {
        normalizeShadowsocks(out, *items);
    } else {
        const auto acceptable = [](QStringView user) {
            return !user.isEmpty() && user.size() <= 2048 && !hasControlCharacter(user);
        };
        // Limits apply to the decoded text, so "%0A" is refused as a line feed although its three
        // characters are harmless when read raw. The parts keep the escaped spelling; decoding
        // here serves the check alone.
        if (link.userInfo.contains(QLatin1Char('%'))) {
            const auto user = percentDecode(link.userInfo);
            require(user && acceptable(*user), "Invalid user info");
        } else {
            require(acceptable(link.userInfo), "Invalid user info");
        }
        if (scheme == QLatin1String("hysteria2")) {
            normalizeHysteria2(out, *items);
        } else {
            normalizeVlessOrTrojan(out, *items);
        }
    }
    return out;
}

}  // namespace

// Returns the trimmed address without its fragment. parseExternalSubscription uses this result as
// the namespace of node ids, so changing its form would change the id of each server in a
// subscription.
QString externalSubscriptionUrl(const QString& text) {
    const auto refuse = [] {
        return SubscriptionException(QStringLiteral("Введите HTTPS-ссылку на внешнюю подписку."));
    };
    const QString trimmed = trimUnicode(text);
    auto link = LinkUri::parse(trimmed);
    // The port may be left out or written as 443; user info in the address is refused.
    if (!link || link->scheme != QStringLiteral("https") || !link->hasAuthority || !link->userInfo.isEmpty() ||
        (link->port && *link->port != 443)) {
        throw refuse();
    }
    // Needs at least one dot and a last label of letters, so single-label names and IPv4 addresses
    // don't match. The \z anchor matches at the very end, where $ would also accept a trailing
    // line feed.
    static const QRegularExpression hostPattern(QStringLiteral(
        "^(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\\.)+[a-zA-Z]{2,63}\\z"));
    const QString& host = link->host;
    // The service's own host is refused too: an external subscription has to come from elsewhere.
    if (host.size() > 253 || !hostPattern.match(host).hasMatch() || isForbiddenHost(host) ||
        host.endsWith(QStringLiteral(".local")) || ServiceOrigin::current().isHost(host)) {
        throw refuse();
    }
    // A bare host with no path, or just "/", doesn't count as a subscription address. Blanks at
    // the ends are gone by now, so this finds those inside.
    if (trimmed.size() > 2048 || hasBlankOrControl(trimmed) || link->path.isEmpty() ||
        link->path == QStringLiteral("/")) {
        throw refuse();
    }
    // A fragment is not sent to the server, so addresses differing only there name the same
    // subscription and should share a namespace.
    link->fragment.reset();
    return link->toString();
}

// Copies the views into strings of its own, so the result may outlive the text and the normalized
// link.
LinkUri normalizeExternalLink(const QString& text) {
    const NormalizedLink normalized = normalize(text);
    const LinkParts& parts = normalized.parts;
    LinkUri uri;
    uri.scheme = parts.scheme.toString();
    uri.hasAuthority = parts.hasAuthority;
    uri.userInfo = parts.userInfo.toString();
    uri.userInfoWritten = normalized.link.userInfoWritten;
    uri.host = normalized.link.hostString();
    uri.port = parts.port;
    uri.portWritten = normalized.link.portWritten;
    uri.path = parts.path.toString();
    // An absent query stays unset instead of turning into an empty one.
    if (parts.query) {
        uri.query = parts.query->toString();
    }
    if (parts.fragment) {
        uri.fragment = parts.fragment->toString();
    }
    return uri;
}

// Checks a flat object with one permitted nested object, xmux, against fixed key lists. Nothing is
// returned or rewritten; the caller goes on using the original text.
void validateExternalXhttpExtra(const QString& text) {
    // Repeated from normalize because this function can also be called directly.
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
    // Lets settings come as text as well as numbers, for example a range such as "16-32". The
    // empty text passes as well.
    const auto shortText = [](const Json& v) {
        return v.is_string() && QString::fromStdString(v.get<std::string>()).size() <= 64;
    };
    for (const auto& [key, value] : document.items()) {
        const QString name = QString::fromStdString(key);
        // Unknown keys fail here, whereas unknown query parameters are dropped: the text is
        // carried on unchanged, so there is no step at which a key could be left out.
        require(topKeys.contains(name), "Unexpected XHTTP extra key");
        if (name == QStringLiteral("xmux")) {
            require(value.is_object(), "Invalid xmux");
            for (const auto& [muxKey, muxValue] : value.items()) {
                require(xmuxKeys.contains(QString::fromStdString(muxKey)), "Unexpected xmux key");
                // Stricter than the top level: 2.5 or true is refused inside xmux but accepted for
                // a plain top-level setting.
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
    return externalNodeId(sourceNamespace, QStringView(canonicalWithoutFragment));
}

// The id depends on the tag, the namespace and the link, in this order; changing any of them makes
// earlier ids stop matching. The namespace keeps the same server in two subscriptions apart.
QString externalNodeId(const QString& sourceNamespace, QStringView canonicalWithoutFragment) {
    return contentId(
        CompactJsonArray().text(u"quil-external-node-v1").text(sourceNamespace).text(canonicalWithoutFragment));
}

// All or nothing: one bad link fails the whole list. linkIds is appended to without being cleared,
// and after a failure it may already hold the ids of earlier links.
std::vector<VpnMode> parseExternalLinks(const QStringList& links, bool allowEquivalentDuplicates,
                                        const QString& sourceNamespace, QStringList* linkIds) {
    try {
        require(!links.isEmpty() && links.size() <= 512, "Invalid link count");
        std::vector<VpnMode> modes;
        modes.reserve(static_cast<std::size_t>(links.size()));
        QSet<QString> ids;
        ids.reserve(links.size());
        for (const QString& text : links) {
            const NormalizedLink link = normalize(text);
            const auto fragment = link.parts.fragment;
            // A link without a fragment gets an empty name here and is refused by the name check
            // below, so each server has a name.
            const auto decoded = fragment ? percentDecode(*fragment) : std::optional<QString>(QString());
            require(decoded.has_value(), "Invalid name encoding");
            // Trimmed after decoding, so a fragment of just "%20" is seen as empty.
            const QString name = trimUnicode(*decoded);
            require(!name.isEmpty() && name.size() <= 100 && !hasControlCharacter(name), "Invalid name");
            // The fragment is written last, so the link without it is the canonical text cut short.
            const QString canonical = writeLink(link.parts);
            // The extra 1 is the "#". With a canonical text of 60 characters and the fragment
            // "Home", 60 - 4 - 1 leaves the first 55. Renaming a server therefore keeps its id.
            const qsizetype bareSize = fragment ? canonical.size() - fragment->size() - 1 : canonical.size();
            const QString id = externalNodeId(sourceNamespace, QStringView(canonical).left(bareSize));
            // Has to stay ahead of the duplicate check, whose continue would otherwise break the
            // match between positions in linkIds and in links.
            if (linkIds != nullptr) {
                linkIds->append(id);
            }
            // Where duplicates are allowed, the first link wins and the name of the later one is
            // lost.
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

// The address is checked before the body, so a bad address gets its own sentence whatever the body
// holds. Passing a time lets decode restore the saved one; without it the current time is used.
ExternalSubscriptionSnapshot parseExternalSubscription(const QString& url, const QString& body,
                                                       std::optional<QDateTime> now) {
    const QString validUrl = externalSubscriptionUrl(url);
    // UTF-8 takes at least a byte per code unit: a longer body is refused without measuring it.
    if (body.size() > kMaxSubscriptionBodyBytes || utf8Length(body) > kMaxSubscriptionBodyBytes) {
        throw SubscriptionException(QStringLiteral("Ответ внешней подписки слишком большой."));
    }
    QStringList lines;
    try {
        // Lists the schemes that normalize accepts, the hy2 spelling and the comment sign; a
        // scheme added there needs its prefix here.
        lines = subscriptionLines(decodeSubscriptionBody(
            body, {QLatin1String("vless://"), QLatin1String("trojan://"), QLatin1String("hysteria2://"),
                   QLatin1String("hy2://"), QLatin1String("ss://"), QLatin1String("#")}));
    } catch (const AppError&) {
        throw SubscriptionException(kUnsupported);
    }
    QStringList links;
    // Blank lines and comments go before the limit of 512 links is applied. If nothing else is
    // left, parseExternalLinks refuses the empty list.
    for (const QString& line : lines) {
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#'))) {
            links << line;
        }
    }
    // Duplicates are not allowed here, so one server listed under two names fails the import.
    return {validUrl, parseExternalLinks(links, false, validUrl), now.value_or(QDateTime::currentDateTime())};
}

}  // namespace quil

namespace quil {

// The body is written as newline-separated links, the same shape as a download, so that decode can
// reuse parseExternalSubscription. Ids aren't stored, as they follow from the address and the
// links.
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
    // Writes one line and leaves non-ASCII text unescaped; the strict handler throws on invalid
    // UTF-8 instead of replacing characters.
    return QString::fromStdString(object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict));
}

ExternalSubscriptionSnapshot ExternalSubscriptionSnapshot::decode(const QString& text) {
    try {
        const QByteArray bytes = text.toUtf8();
        std::optional<Json> parsed;
        // An oversized text is never parsed: the optional stays empty and the check below refuses
        // it like malformed JSON.
        if (bytes.size() <= kMaxSubscriptionCacheBytes) {
            parsed = parseBoundedJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                      kMaxSubscriptionJsonDepth);
        }
        require(parsed.has_value() && parsed->is_object(), "Invalid external snapshot");
        const Json& object = *parsed;
        // A missing field and one of another type give the same result, so one test per field is
        // enough below.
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
        // Goes through the full import again, so ids are computed afresh and links that break the
        // present rules make the cache count as damaged. The saved time is handed on, or the
        // snapshot would look newly updated.
        return parseExternalSubscription(address, QString::fromStdString(*body), *updatedAt);
    } catch (const AppError&) {
    }
    throw SubscriptionException(
        QStringLiteral("Сохранённая внешняя подписка повреждена. Импортируйте её ещё раз."));
}

}  // namespace quil
