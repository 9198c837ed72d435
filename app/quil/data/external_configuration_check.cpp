/*
 * Compares the one outbound in the parser's answer with the link that produced it, and returns the
 * answer as compact JSON only if they agree. The link is first brought to canonical form, and that
 * same text goes both to the parser and to the comparison. The checks run in a fixed order chosen
 * by the link's scheme, and the first mismatch throws. Nothing is corrected or filled in along the
 * way.
 */
#include "app/quil/data/external_configuration_check.h"

#include "app/core/error/app_error.h"
#include "app/quil/data/core_answer.h"
#include "app/quil/data/external_subscription.h"
#include "app/utils/content_id.h"
#include "app/utils/link_uri.h"
#include "app/utils/text_codec.h"

namespace quil {

namespace {

using CoreAnswer::field;
using CoreAnswer::fieldOr;
using CoreAnswer::has;
using CoreAnswer::Json;
using CoreAnswer::text;

// The messages are fixed literals, so no credential from the link ends up in the exception text.
void require(bool condition, const char* message) {
    if (!condition) {
        throw FormatException(QString::fromLatin1(message));
    }
}

// Strict about type: the number 1 and the string "true" do not count as true. The type test comes
// first because get<bool> throws on a value that is not a boolean.
bool isTrue(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}

bool absentOrNull(const Json& object, const char* key) {
    return field(object, key).is_null();
}

// Holds references only, so the link and the outbound must both outlive the check.
class ExternalCheck {
public:
    ExternalCheck(const LinkUri& link, const Json& outbound) : m_link(link), m_outbound(outbound) {}

    // Shadowsocks leaves early because its own check already refuses TLS and transport. Hysteria2
    // leaves after the security check, since it needs TLS but must have no transport. Every other
    // scheme goes on to the transport check.
    void run() {
        checkEndpoint();
        if (m_link.scheme == QStringLiteral("ss")) {
            checkShadowsocks();
            return;
        }
        checkCredentials();
        checkSecurity();
        if (m_link.scheme == QStringLiteral("hysteria2")) {
            checkHysteria2();
            return;
        }
        checkTransport();
    }

private:
    std::optional<QString> param(const char* key) const { return m_link.queryValue(QString::fromLatin1(key)); }
    // The fallback replaces only a parameter that has no value at all; an empty string is kept and
    // compared as it is.
    QString paramOr(const char* key, const QString& fallback) const {
        return param(key).value_or(fallback);
    }

    void checkEndpoint() const {
        // Only Shadowsocks is named differently on the two sides; for other schemes the outbound
        // type must equal the link scheme.
        const QString type = m_link.scheme == QStringLiteral("ss") ? QStringLiteral("shadowsocks") : m_link.scheme;
        // The port is tested before it is dereferenced, so a link without one fails here. The last
        // three keys are refused whatever the link says.
        require(field(m_outbound, "type") == text(type) && field(m_outbound, "server") == text(m_link.host) &&
                    m_link.port && field(m_outbound, "server_port") == Json(*m_link.port) &&
                    !has(m_outbound, "detour") && !has(m_outbound, "domain_resolver") && !has(m_outbound, "plugin"),
                "Native parser changed external endpoint");
    }

    void checkShadowsocks() const {
        // Percent-decoding comes before Base64 because padding may arrive escaped, with "%3D"
        // standing for "=".
        const auto percentFree = percentDecode(m_link.userInfo);
        if (!percentFree) {
            throw FormatException(QStringLiteral("Invalid Shadowsocks credentials"));
        }
        const auto bytes = decodeBase64Lenient(*percentFree);
        // The ternary skips UTF-8 decoding when Base64 has already failed, so both failures end in
        // the same exception. As an example, "YWVzOnB3" decodes to "aes:pw".
        const auto credentials = bytes ? decodeUtf8Strict(*bytes) : std::nullopt;
        if (!credentials) {
            throw FormatException(QStringLiteral("Invalid Shadowsocks credentials"));
        }
        // Splits at the first colon, so a password may contain more: "aes:p:w" gives method "aes"
        // and password "p:w". Without a colon the whole text is the method and the password is
        // none, which differs from the empty password of "aes:".
        const qsizetype colon = credentials->indexOf(QLatin1Char(':'));
        const QString method = colon < 0 ? *credentials : credentials->left(colon);
        const std::optional<QString> password =
            colon < 0 ? std::nullopt : std::optional(credentials->mid(colon + 1));
        require(field(m_outbound, "method") == text(method) && field(m_outbound, "password") == text(password) &&
                    !has(m_outbound, "tls") && !has(m_outbound, "transport"),
                "Native parser changed external Shadowsocks authentication");
    }

    void checkCredentials() const {
        if (m_link.scheme == QStringLiteral("vless")) {
            // The user part is compared as written here, while the other schemes below compare its
            // decoded form. A flow missing on both sides matches, because both fall back to the
            // same default.
            require(field(m_outbound, "uuid") == text(m_link.userInfo) &&
                        fieldOr(m_outbound, "flow", {}) == text(paramOr("flow", {})),
                    "Native parser changed external VLESS authentication");
            return;
        }
        require(field(m_outbound, "password") == text(m_link.decodedUserInfo()),
                "Native parser changed external authentication");
    }

    void checkSecurity() const {
        const auto security = param("security");
        // An empty optional never equals "none", so a link with no security parameter goes on to
        // the TLS checks. Plain transport has to be requested explicitly.
        if (security == QStringLiteral("none")) {
            const Json tls = field(m_outbound, "tls");
            require(tls.is_null() || (tls.is_object() && !isTrue(field(tls, "enabled"))),
                    "Native parser changed external transport security");
            return;
        }
        const Json tls = field(m_outbound, "tls");
        // The server name must be the link's sni, or its host when there is no sni. An insecure
        // flag set to true is refused even if the link asks for it.
        require(tls.is_object() && isTrue(field(tls, "enabled")) && !isTrue(field(tls, "insecure")) &&
                    field(tls, "server_name") == text(paramOr("sni", m_link.host)),
                "Native parser changed external TLS");
        if (security == QStringLiteral("reality")) {
            const Json reality = field(tls, "reality");
            require(reality.is_object() && isTrue(field(reality, "enabled")) &&
                        field(reality, "public_key") == text(param("pbk")) &&
                        fieldOr(reality, "short_id", {}) == text(paramOr("sid", {})),
                    "Native parser changed external Reality authentication");
        } else {
            // Reality must not appear unless the link names it, even when the rest of the TLS
            // block matches.
            require(!has(tls, "reality"), "Native parser changed external TLS transport");
        }
        // A link with a missing or empty fp puts no demand on the utls block.
        if (const auto fingerprint = param("fp"); fingerprint && !fingerprint->isEmpty()) {
            const Json utls = field(tls, "utls");
            require(utls.is_object() && isTrue(field(utls, "enabled")) &&
                        field(utls, "fingerprint") == text(*fingerprint),
                    "Native parser changed external TLS fingerprint");
        }
    }

    void checkHysteria2() const {
        if (param("obfs") == QStringLiteral("salamander")) {
            const Json obfs = field(m_outbound, "obfs");
            require(obfs.is_object() && field(obfs, "type") == Json("salamander") &&
                        field(obfs, "password") == text(param("obfs-password")),
                    "Native parser changed external Hysteria2 obfuscation");
        } else {
            require(absentOrNull(m_outbound, "obfs"), "Unexpected external Hysteria2 obfuscation");
        }
        require(!has(m_outbound, "transport"), "Unexpected external Hysteria2 transport");
    }

    void checkTransport() const {
        const Json transport = field(m_outbound, "transport");
        const auto type = param("type");
        // Chooses by the link's type, not the outbound's. A missing or unlisted type falls to the
        // last branch, which accepts no transport or an object of type "tcp".
        if (type == QStringLiteral("ws")) {
            // The "/" default is applied to the link side only; the xhttp branch below applies it
            // to both sides.
            require(transport.is_object() && field(transport, "type") == Json("ws") &&
                        field(transport, "path") == text(paramOr("path", QStringLiteral("/"))),
                    "Native parser changed external WebSocket transport");
            if (const auto host = param("host"); host && !host->isEmpty()) {
                require(webSocketHostMatches(transport, *host), "Native parser changed external WebSocket host");
            }
        } else if (type == QStringLiteral("grpc")) {
            require(transport.is_object() && field(transport, "type") == Json("grpc") &&
                        fieldOr(transport, "service_name", {}) == text(paramOr("serviceName", {})),
                    "Native parser changed external gRPC transport");
        } else if (type == QStringLiteral("xhttp")) {
            require(transport.is_object() && field(transport, "type") == Json("xhttp") &&
                        fieldOr(transport, "path", QStringLiteral("/")) == text(paramOr("path", QStringLiteral("/"))) &&
                        fieldOr(transport, "host", {}) == text(paramOr("host", {})),
                    "Native parser changed external XHTTP transport");
            // checkEndpoint compares only the outbound's own server and port, so an endpoint
            // nested here would not be covered by it.
            require(!has(transport, "download"), "Unexpected external download endpoint");
        } else {
            require(transport.is_null() || (transport.is_object() && field(transport, "type") == Json("tcp")),
                    "Native parser changed external TCP transport");
        }
    }

    // Accepts the host as a plain string or as an array holding exactly that one string; two
    // entries fail even if the first matches. When both spellings of the header exist, "Host" is
    // the one compared.
    static bool webSocketHostMatches(const Json& transport, const QString& host) {
        const Json headers = field(transport, "headers");
        if (!headers.is_object()) {
            return false;
        }
        const Json value = has(headers, "Host") ? field(headers, "Host") : field(headers, "host");
        return value == text(host) || (value.is_array() && value.size() == 1 && value[0] == text(host));
    }

    const LinkUri& m_link;
    const Json& m_outbound;
};

QString canonicalLinkOf(const VpnMode& mode) {
    const auto modes = parseExternalLinks({mode.uri()});
    // Exactly one mode must come back, which also keeps front() from being called on an empty
    // list.
    if (modes.size() != 1) {
        throw FormatException(QStringLiteral("Unexpected external link"));
    }
    return modes.front().uri();
}

}  // namespace

QString checkExternalConfiguration(const QString& canonicalLink, const QString& answer) {
    const auto link = LinkUri::parse(canonicalLink);
    if (!link) {
        throw FormatException(QStringLiteral("Unexpected external link"));
    }
    const Json document = CoreAnswer::decode(answer);
    const QString shape = QStringLiteral("Unexpected external native configuration");
    const Json outbound = CoreAnswer::singleOutbound(document, shape, shape);
    // The temporary lives until run() returns, and link and outbound are locals that last longer,
    // so its references stay valid.
    ExternalCheck(*link, outbound).run();
    // Returns the whole decoded document, not just the outbound that was checked.
    return compactJson(document);
}

// Both parameters are taken by value so that the coroutine frame keeps them alive while the parser
// is awaited. A bad link throws before the parser is called, and the exception reaches whoever
// awaits the task.
QCoro::Task<QString> prepareExternalConfiguration(VpnMode mode, std::shared_ptr<ModeConfigurationParser> parser) {
    const QString canonical = canonicalLinkOf(mode);
    const QString answer = co_await parser->parseModeConfiguration(canonical);
    co_return checkExternalConfiguration(canonical, answer);
}

}  // namespace quil
