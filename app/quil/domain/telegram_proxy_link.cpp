/*
 * Checks the service's reply and turns it into the pair of share links. The fields of the reply
 * are checked first, then each link goes through readLink, which gives back its secret, and the
 * two secrets must agree before an object is made. Each failed check leaves through refuse with a
 * FormatException, so a partly checked link never reaches the caller. The expected host comes from
 * ServiceOrigin::current() at each check and is not taken from the reply.
 */
#include "app/quil/domain/telegram_proxy_link.h"

#include "app/core/error/app_error.h"
#include "app/quil/data/service_origin.h"
#include "app/utils/link_uri.h"

#include <QRegularExpression>
#include <QSet>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

constexpr qsizetype kMostLinkLength = 2048;
// "ee" and 32 hex digits come before the host name's hex digits.
constexpr qsizetype kSecretHostStart = 34;

struct LinkForm {
    QString scheme;
    QString host;
    QString path;
};

[[noreturn]] void refuse(const char* reason) {
    throw FormatException(QString::fromLatin1(reason));
}

// The unsigned branch comes first because a value above the signed 64-bit maximum, such as 2^63,
// would turn negative in the signed conversion. Zero and negative numbers fail both branches, and
// so does 1.0, which is a floating-point value in JSON.
bool isPositiveInteger(const Json& value) {
    return (value.is_number_unsigned() && value.get<std::uint64_t>() > 0) ||
           (value.is_number_integer() && value.get<std::int64_t>() > 0);
}

// The link's "secret", once every other part has been checked.
QString readLink(const Json* value, const LinkForm& form) {
    if (value == nullptr || !value->is_string()) {
        refuse("Invalid Telegram proxy link");
    }
    const QString text = QString::fromStdString(value->get<std::string>());
    // A text over the limit is refused without being parsed.
    const auto uri = text.size() <= kMostLinkLength ? LinkUri::parse(text) : std::nullopt;
    if (!uri || !uri->hasAuthority || uri->fragment || uri->userInfoWritten || uri->portWritten ||
        uri->scheme != form.scheme || uri->host != form.host || uri->path != form.path) {
        refuse("Invalid Telegram proxy link");
    }
    const auto items = uri->queryItems();
    if (!items) {
        refuse("Invalid Telegram proxy link");
    }
    // The set drops repeated keys, so the count of items is compared as well: "server", "port",
    // "port", "secret" gives the expected set but has four items and is refused. The order of the
    // items does not matter.
    QSet<QString> keys;
    for (const auto& item : *items) {
        keys.insert(item.first);
    }
    const QSet<QString> expected{QStringLiteral("server"), QStringLiteral("port"), QStringLiteral("secret")};
    if (items->size() != 3 || keys != expected ||
        uri->queryValue(QStringLiteral("server")) != ServiceOrigin::current().host ||
        uri->queryValue(QStringLiteral("port")) != QString::number(TelegramProxyLink::kProxyPort)) {
        refuse("Invalid Telegram proxy endpoint");
    }
    // The key check above guarantees that there is a value to dereference.
    const QString secret = *uri->queryValue(QStringLiteral("secret"));
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("ee[0-9a-f]{32,510}")));
    // The pattern alone would let an odd count of hex digits through, which cannot form whole
    // bytes.
    if (!pattern.match(secret).hasMatch() || secret.size() % 2 != 0) {
        refuse("Invalid Telegram proxy credential");
    }
    const QString hostHex = QString::fromLatin1(ServiceOrigin::current().host.toUtf8().toHex());
    // Both sides are lower-case hex, so a plain comparison is enough. For a host "a.io" the text
    // from index 34 on must be exactly "612e696f".
    if (secret.mid(kSecretHostStart) != hostHex) {
        refuse("Invalid Telegram proxy domain");
    }
    return secret;
}

// The pointer refers into `map` and is valid only while that lives unchanged. An absent key gives
// nullptr, while a JSON null gives a real pointer that the callers' type checks then refuse.
const Json* valueAt(const Json& map, const char* key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &*found;
}

}  // namespace

TelegramProxyLink TelegramProxyLink::decode(const Json& reply) {
    if (!reply.is_object()) {
        refuse("Invalid Telegram proxy response");
    }
    const QString endpoint = ServiceOrigin::current().host + QStringLiteral(":%1").arg(kProxyPort);
    const Json* schema = valueAt(reply, "schema");
    const Json* given = valueAt(reply, "endpoint");
    const Json* revision = valueAt(reply, "revision");
    if (schema == nullptr || !schema->is_number_integer() || *schema != 1 || given == nullptr ||
        !given->is_string() || QString::fromStdString(given->get<std::string>()) != endpoint ||
        revision == nullptr || !isPositiveInteger(*revision)) {
        refuse("Invalid Telegram proxy response");
    }
    const Json* tg = valueAt(reply, "tg_url");
    const Json* https = valueAt(reply, "https_url");
    const QString tgSecret = readLink(tg, {QStringLiteral("tg"), QStringLiteral("proxy"), QString()});
    const QString httpsSecret =
        readLink(https, {QStringLiteral("https"), kTelegramWebHost, QStringLiteral("/proxy")});
    if (tgSecret != httpsSecret) {
        refuse("Mismatched Telegram proxy links");
    }
    // The links are kept as received, not rebuilt from their parts. Neither pointer can be null
    // here, since readLink throws for an absent value.
    return TelegramProxyLink(QString::fromStdString(tg->get<std::string>()),
                             QString::fromStdString(https->get<std::string>()));
}

}  // namespace quil
