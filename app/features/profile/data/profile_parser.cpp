/*
 * Turns profile text and its headers into the fields of a profile record. `populateHeaders`
 * extracts the accepted comment lines from the content; `parse` later works from the headers held
 * in the record, not from the content, and combines them with the user override into name,
 * interval, subscription and profile override. The helpers raise exceptions for malformed values,
 * and these two methods turn them into failure results, while the static functions let them
 * through. The clock is the only state an instance holds.
 */
#include "app/features/profile/data/profile_parser.h"

#include "app/core/utils/validators.h"
#include "app/utils/link_uri.h"
#include "app/utils/safe_base64.h"
#include "app/utils/text_codec.h"

#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <cmath>
#include <map>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

// Lines past this count are not looked at, so a header on the eleventh line is ignored.
constexpr int kHeaderLineLimit = 10;
// Stored in place of a total that is zero or unreadable, so that neither reads as a used-up
// allowance.
constexpr qint64 kUnlimitedTotal = 920233720369;
// Replaces an expiry of zero. It must stay within `kMaxEpochSeconds`, because the range test runs
// after the replacement.
constexpr qint64 kNeverExpires = 92233720368;
// The widest instant a date of the profile model can hold, in seconds either side of the epoch.
constexpr qint64 kMaxEpochSeconds = 8640000000000;
constexpr qint64 kMaxIntervalHours = 2000000000;

// A header value as text: a JSON text as itself, anything else in its JSON form.
std::optional<QString> headerText(const Json& headers, const char* key) {
    const auto it = headers.find(key);
    if (it == headers.end() || it->is_null()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->is_string() ? it->get<std::string>() : it->dump());
}

// The value only when it is a JSON text.
std::optional<QString> stringValue(const Json& headers, const char* key) {
    const auto it = headers.find(key);
    if (it == headers.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>());
}

// The appended "x" shields trailing white space from the two-sided trim and is then cut off: "  a
// " becomes "a x" and ends as "a ". A text of blanks alone leaves just the "x" and so ends empty.
QString trimLeft(const QString& text) {
    const QString trimmed = trimUnicode(text + QStringLiteral("x"));
    return trimmed.left(trimmed.size() - 1);
}

std::optional<qint64> readInteger(const QString& text) {
    // The pattern is stricter than `toLongLong`, which tolerates surrounding white space, and `\z`
    // refuses a final line break that `$` would let pass. Digits that overflow 64 bits match here
    // but fail the conversion, giving none.
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+\\z"));
    if (!digits.match(text).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

// An integer, or else a number truncated toward zero (clamped to the integer range), or none.
std::optional<qint64> readNumber(const QString& text) {
    // Integers go first because a double cannot hold every 64-bit value exactly. Text that
    // overflows comes through the double path instead: "99999999999999999999" is clamped to the
    // maximum, while "1.9e3" gives 1900 and "-1.9" gives -1.
    if (const auto integer = readInteger(text)) {
        return integer;
    }
    bool ok = false;
    const double number = text.toDouble(&ok);
    if (!ok || !std::isfinite(number)) {
        return std::nullopt;
    }
    const double truncated = std::trunc(number);
    // The limit lies a little below 2^63, about 9.223e18, so the final cast stays in range;
    // casting a larger double to qint64 would be undefined behaviour.
    if (truncated >= 9.2e18)
        return std::numeric_limits<qint64>::max();
    if (truncated <= -9.2e18)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(truncated);
}

QString decodeTitle(const QString& encoded) {
    const auto bytes = decodeBase64Lenient(encoded);
    if (!bytes) {
        throw FormatException(QStringLiteral("The profile title is not valid base64"));
    }
    const auto text = decodeUtf8Strict(*bytes);
    if (!text) {
        throw FormatException(QStringLiteral("The profile title is not valid UTF-8"));
    }
    return *text;
}

QString nameFromUrl(const QString& url) {
    if (!url.isEmpty() && !QUrl(url, QUrl::TolerantMode).isValid()) {
        // The address itself stays out of the text: it may carry an access token.
        throw FormatException(QStringLiteral("The profile address is not a valid URI"));
    }
    const qsizetype hash = url.indexOf(QLatin1Char('#'));
    const QString fragment = hash >= 0 ? url.mid(hash + 1) : QString();
    if (!fragment.isEmpty()) {
        return fragment;
    }
    static const QRegularExpression extension(QStringLiteral("\\.(json|yaml|yml|txt)[\\s\\S]*"));
    QString last = url.split(QLatin1Char('/')).constLast();
    const auto match = extension.match(last);
    if (match.hasMatch()) {
        last.remove(match.capturedStart(), match.capturedLength());
    }
    return last;
}

QString readContent(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileSystemException(QStringLiteral("Cannot read the profile content"), path,
                                  std::nullopt);
    }
    return QString::fromUtf8(file.readAll());
}

// Tries the sources in order of preference: user override, title header, download file name,
// address, fixed fallback. Each is consulted only while the name is still empty, so a name set by
// the user also keeps a broken title header from raising an error.
QString displayName(const ProfileEntity& profile, const Json& headers, const QString& path) {
    QString name;
    if (const auto& user = profile.userOverride(); user && user->name) {
        name = *user->name;
    }
    if (name.isEmpty()) {
        if (const auto title = headerText(headers, "profile-title")) {
            static const QString kPrefix = QStringLiteral("base64:");
            // A title that is marked as base64 but does not decode raises and fails the parse; it
            // does not fall through to the next source.
            name = title->startsWith(kPrefix) ? decodeTitle(title->mid(kPrefix.size()))
                                              : trimUnicode(*title);
        }
    }
    if (name.isEmpty()) {
        if (const auto disposition = headerText(headers, "content-disposition")) {
            // Only the quoted form matches, so `filename=a.txt` yields nothing. An empty pair of
            // quotes leaves the name empty and the search goes on.
            static const QRegularExpression fileName(QStringLiteral("filename=\"([^\"]*)\""));
            const auto match = fileName.match(*disposition);
            if (match.hasMatch()) {
                name = match.captured(1);
            }
        }
    }
    if (name.isEmpty()) {
        if (const auto* remote = profile.asRemote()) {
            name = nameFromUrl(remote->url);
        }
    }
    // Blank names are caught here and not earlier: a user name of two spaces is not empty, so it
    // skips the other sources and ends as the fallback. For a local profile this is the one place
    // that needs the content file, which must therefore still exist.
    if (trimLeft(name).isEmpty()) {
        name = profile.asRemote() ? QStringLiteral("Remote Profile")
                                  : ProfileParser::protocol(readContent(path));
    }
    return name;
}

// Disabling automatic updates comes first, so a malformed header goes unnoticed then. A positive
// user interval beats the header; zero or a negative one counts as not set. With a user value of 0
// and a header of "12" the result is 12 hours.
std::optional<Duration> updateInterval(const std::optional<UserOverride>& user,
                                       const Json& headers) {
    const bool disabled = user && user->isAutoUpdateDisable;
    if (disabled) {
        return std::nullopt;
    }
    std::optional<qint64> hours;
    if (user && user->updateInterval && *user->updateInterval > 0) {
        hours = user->updateInterval;
    } else if (const auto text = stringValue(headers, "profile-update-interval")) {
        hours = readInteger(*text);
        // A header that is present but not an integer, such as "12.5", is an error, whereas a
        // missing one just means no interval.
        if (!hours) {
            throw FormatException(QStringLiteral("The profile update interval is not an integer"));
        }
    }
    if (!hours) {
        return std::nullopt;
    }
    // Tested on the plain hour count, before the conversion multiplies it into the unit of
    // `Duration`.
    if (*hours > kMaxIntervalHours || *hours < -kMaxIntervalHours) {
        throw FormatException(QStringLiteral("The profile update interval is out of range"));
    }
    return std::chrono::duration_cast<Duration>(std::chrono::hours(*hours));
}

// The two links are carried inside the subscription information, so without a usable traffic line
// they are dropped. A link that is not a URL is left out without an error.
std::optional<SubscriptionInfo> subscriptionInfo(const Json& headers) {
    const auto line = stringValue(headers, "subscription-userinfo");
    if (!line) {
        return std::nullopt;
    }
    auto info = ProfileParser::parseSubscriptionInfo(*line);
    if (!info) {
        return std::nullopt;
    }
    if (const auto page = stringValue(headers, "profile-web-page-url"); page && isUrl(*page)) {
        info->webPageUrl = page;
    }
    if (const auto support = stringValue(headers, "support-url"); support && isUrl(*support)) {
        info->supportUrl = support;
    }
    return info;
}

// Filters the headers through `overrideKeys`, dropping null and empty values. The original JSON
// value is copied, not its text, so the object under "warp" stays an object. When nothing passes,
// the result is "{}" and not an empty text.
QString overrideText(Json headers) {
    Json kept = Json::object();
    for (const auto& [key, value] : headers.items()) {
        if (!ProfileParser::overrideKeys().contains(QString::fromStdString(key))) {
            continue;
        }
        const auto text = headerText(headers, key.c_str());
        if (text && !text->isEmpty()) {
            kept[key] = value;
        }
    }
    return QString::fromStdString(kept.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

// Only a reference is kept, so the clock must outlive the parser.
ProfileParser::ProfileParser(const Clock& clock) : m_clock(clock) {}

const QStringList& ProfileParser::headerKeys() {
    static const QStringList kKeys = {
        QStringLiteral("profile-title"),         QStringLiteral("content-disposition"),
        QStringLiteral("subscription-userinfo"), QStringLiteral("profile-update-interval"),
        QStringLiteral("support-url"),           QStringLiteral("profile-web-page-url"),
        QStringLiteral("enable-warp"),           QStringLiteral("enable-fragment")};
    return kKeys;
}

// `parse` adds "warp", "warp2" and "tls-tricks" before this list is applied. The switches
// "enable-warp" and "enable-fragment" are absent from it, so they take effect only through those
// additions.
const QStringList& ProfileParser::overrideKeys() {
    static const QStringList kKeys = {QStringLiteral("connection-test-url"),
                                      QStringLiteral("direct-dns-address"),
                                      QStringLiteral("remote-dns-address"),
                                      QStringLiteral("warp"),
                                      QStringLiteral("warp2"),
                                      QStringLiteral("tls-tricks")};
    return kKeys;
}

Result<ProfileHeaders, ProfileFailure> ProfileParser::populateHeaders(
    const QString& content) const {
    ErrorPtr error;
    try {
        const QStringList lines = safeDecodeBase64(content).split(QLatin1Char('\n'));
        Json found = Json::object();
        for (qsizetype i = 0; i < std::min<qsizetype>(kHeaderLineLimit, lines.size()); ++i) {
            const QString& line = lines[i];
            // Headers travel in comment lines, and other lines among the first ten are skipped
            // without ending the search.
            if (!line.startsWith(QLatin1Char('#')) && !line.startsWith(QStringLiteral("//"))) {
                continue;
            }
            const qsizetype colon = line.indexOf(QLatin1Char(':'));
            if (colon < 0) {
                continue;
            }
            QString key = line.left(colon);
            if (key.startsWith(QLatin1Char('#'))) {
                key.remove(0, 1);
            } else {
                key.remove(key.indexOf(QStringLiteral("//")), 2);
            }
            // Keys are lowercased to match `headerKeys`, and a repeated key overwrites the earlier
            // value.
            found[trimUnicode(key).toLower().toStdString()] =
                trimUnicode(line.mid(colon + 1)).toStdString();
        }
        // Filtering waits until every line is read, so the last occurrence decides:
        // "#profile-title: A" followed by "#profile-title:" leaves no title at all.
        Json headers = Json::object();
        for (const auto& [key, value] : found.items()) {
            if (headerKeys().contains(QString::fromStdString(key)) &&
                !value.get<std::string>().empty()) {
                headers[key] = value;
            }
        }
        return headers;
    } catch (...) {
        error = ErrorPtr::current();
    }
    return Failed<ProfileFailure>(ProfileFailure::unexpected(error, error->trace()));
}

Result<ProfileEntity, ProfileFailure> ProfileParser::parse(const ProfileEntity& profile,
                                                           const QString& contentPath) const {
    ErrorPtr error;
    try {
        // This is a working copy. The entries added below serve only the profile override; the
        // record's own `populatedHeaders` are not among the changes.
        Json headers = profile.populatedHeaders().value_or(Json::object());
        if (!headers.is_object()) {
            throw FormatException(QStringLiteral("The profile's headers are not a JSON object"));
        }
        const auto& user = profile.userOverride();
        const QString name = displayName(profile, headers, contentPath);

        // `headerText` renders the text "true" and the JSON boolean alike, so both forms count.
        // Header and user override are joined by "or": a user value of false does not switch off
        // what the header enables. The assignment replaces any earlier "warp" or "warp2" entry.
        if (headerText(headers, "enable-warp") == QStringLiteral("true") ||
            (user && user->enableWarp == true)) {
            const Json warp = {{"enable", true}, {"mode", "warp_over_proxy"}};
            headers["warp"] = warp;
            headers["warp2"] = warp;
        }
        if (headerText(headers, "enable-fragment") == QStringLiteral("true") ||
            (user && user->enableFragment == true)) {
            headers["tls-tricks"] = Json{{"enable-fragment", true}};
        }
        // Both are worked out for a local record too, so a broken header fails its parse alike.
        const auto interval = updateInterval(user, headers);
        const auto info = subscriptionInfo(headers);

        const auto now = QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now().time_since_epoch())
                .count());
        // The changes are filled in only once every derivation has succeeded, so an error returns
        // a failure and never a partly updated record.
        ProfileEntity::Changes changes;
        changes.name = name;
        changes.lastUpdate = now;
        changes.profileOverride = std::optional(overrideText(headers));
        changes.options = interval ? std::optional(ProfileOptions{*interval}) : std::nullopt;
        changes.subInfo = info;
        return profile.copyWith(changes);
    } catch (...) {
        error = ErrorPtr::current();
    }
    return Failed<ProfileFailure>(ProfileFailure::unexpected(error, error->trace()));
}

QString ProfileParser::protocol(const QString& content) {
    // This section marker takes precedence over any link elsewhere in the content.
    if (content.contains(QStringLiteral("[Interface]"))) {
        return QStringLiteral("WireGuard");
    }
    static const std::map<QString, QString> kNames = {
        {QStringLiteral("ss"), QStringLiteral("Shadowsocks")},
        {QStringLiteral("ssconf"), QStringLiteral("Shadowsocks")},
        {QStringLiteral("vmess"), QStringLiteral("VMess")},
        {QStringLiteral("vless"), QStringLiteral("VLESS")},
        {QStringLiteral("trojan"), QStringLiteral("Trojan")},
        {QStringLiteral("tuic"), QStringLiteral("TUIC")},
        {QStringLiteral("hy2"), QStringLiteral("Hysteria2")},
        {QStringLiteral("hysteria2"), QStringLiteral("Hysteria2")},
        {QStringLiteral("hy"), QStringLiteral("Hysteria")},
        {QStringLiteral("hysteria"), QStringLiteral("Hysteria")},
        {QStringLiteral("ssh"), QStringLiteral("SSH")},
        {QStringLiteral("wg"), QStringLiteral("WireGuard")},
        {QStringLiteral("awg"), QStringLiteral("AWG")},
        {QStringLiteral("shadowtls"), QStringLiteral("ShadowTLS")},
        {QStringLiteral("mieru"), QStringLiteral("Mieru")},
        {QStringLiteral("warp"), QStringLiteral("Warp")},
    };
    // Lines that are not links, and links of an unlisted scheme, are passed over; the first listed
    // one decides and the rest are not read.
    for (const QString& line : content.split(QLatin1Char('\n'))) {
        const auto uri = LinkUri::parse(line);
        if (!uri) {
            continue;
        }
        const auto known = kNames.find(uri->scheme);
        if (known == kNames.end()) {
            continue;
        }
        // A vmess link is named by its protocol even when it carries a fragment.
        if (!uri->fragment || uri->scheme == QStringLiteral("vmess")) {
            return known->second;
        }
        // Cutting comes before decoding, so only a literal " -> " separates: "A -> B" gives "A",
        // while "A%20-%3E%20B" is kept whole and decodes to "A -> B". If decoding fails, the raw
        // text is shown.
        const QString shown = uri->fragment->section(QStringLiteral(" -> "), 0, 0);
        return percentDecode(shown).value_or(shown);
    }
    return QStringLiteral("Unknown");
}

std::optional<SubscriptionInfo> ProfileParser::parseSubscriptionInfo(const QString& text) {
    // The optional inside the map tells a key that is absent from one whose value is unreadable;
    // the checks below treat the two differently.
    std::map<QString, std::optional<qint64>> values;
    for (const QString& entry : text.split(QLatin1Char(';'))) {
        const QStringList parts = entry.split(QLatin1Char('='));
        // An empty entry counts as malformed too, so a line that ends in a semicolon raises. Text
        // after a second "=" is ignored, and a repeated key keeps its last value.
        if (parts.size() < 2) {
            throw FormatException(QStringLiteral("Invalid subscription entry: ") + entry);
        }
        values[trimUnicode(parts[0])] = readNumber(trimUnicode(parts[1]));
    }
    const auto value = [&values](const QString& key) -> std::optional<qint64> {
        const auto it = values.find(key);
        return it == values.end() ? std::nullopt : it->second;
    };
    const auto upload = value(QStringLiteral("upload"));
    const auto download = value(QStringLiteral("download"));
    // Upload and download must be readable numbers, while total and expire need only be present.
    // "upload=1; download=2; total=; expire=" is therefore accepted, and both blanks turn into 0
    // and then into the two substitutes.
    if (!upload || !download || !values.contains(QStringLiteral("total")) ||
        !values.contains(QStringLiteral("expire"))) {
        return std::nullopt;
    }
    qint64 total = value(QStringLiteral("total")).value_or(0);
    qint64 expire = value(QStringLiteral("expire")).value_or(0);
    if (total == 0)
        total = kUnlimitedTotal;
    if (expire == 0)
        expire = kNeverExpires;
    // Checked before the date is built, since milliseconds are a thousand times larger and an
    // extreme count of seconds could overflow.
    if (expire > kMaxEpochSeconds || expire < -kMaxEpochSeconds) {
        throw FormatException(QStringLiteral("Subscription expiry out of range"));
    }
    return SubscriptionInfo{*upload, *download, total, QDateTime::fromSecsSinceEpoch(expire),
                            {},      {}};
}

}  // namespace quil
