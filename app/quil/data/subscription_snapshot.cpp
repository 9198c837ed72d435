/*
 * Turns a subscription text into a snapshot of modes, catalogue and picker presentation, and turns
 * a snapshot back into text for the cache. Both a fresh body and a cached one go through
 * parseSubscription, so a stored snapshot is held to the same rules as a download. The parser
 * reads line by line: marker lines gather until a link line takes them, and the links themselves
 * are parsed in a second pass. SubscriptionSnapshot::body writes that same line format and encode
 * wraps it in JSON, so the writer and the parser must change together. Broken rules surface as a
 * SubscriptionException with a sentence for the user.
 */
#include "app/quil/data/subscription_snapshot.h"

#include "app/core/error/app_error.h"
#include "app/core/utils/validators.h"
#include "app/quil/data/external_subscription.h"
#include "app/quil/data/service_link_rules.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/data/subscription_text.h"
#include "app/quil/domain/subscription_exception.h"
#include "app/utils/bounded_json.h"
#include "app/utils/link_uri.h"
#include "app/utils/text_codec.h"

#include <nlohmann/json.hpp>

#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>

#include <algorithm>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

const QString kUnsupported =
    QStringLiteral("Подписка не содержит поддерживаемые режимы. Предыдущие настройки сохранены.");
const QString kCorrupt = QStringLiteral("Сохранённая подписка повреждена. Повторите загрузку режимов.");

// Line prefixes of the subscription text. SubscriptionSnapshot::body spells the four mode prefixes
// out again, so a change here must be made there as well; otherwise the parser would take the
// stored markers for plain comments and drop them.
const QString kPickerMarker = QStringLiteral("#quil-picker-presentation-v1:");
const QString kCatalogMarker = QStringLiteral("#quil-external-catalog-v1:");
const QString kIdMarker = QStringLiteral("#quil-mode-id:");
const QString kDescriptionMarker = QStringLiteral("#quil-mode-description:");
const QString kTechnicalMarker = QStringLiteral("#quil-mode-technical:");
const QString kTransportsMarker = QStringLiteral("#quil-mode-transports:");

// A description holds at most 200 UTF-16 code units; written as JSON, each can take a six-byte
// \u escape, and the quotes add two.
constexpr qsizetype kMaxDescriptionMarkerBytes = 200 * 6 + 2;
constexpr qsizetype kMaxTransportsMarkerBytes = 16'384;

// The text is a short Latin-1 reason for the code's own use: parseSubscription and decodeUtf8
// replace it with one of the sentences above.
void require(bool condition, const char* text) {
    if (!condition) {
        throw FormatException(QString::fromLatin1(text));
    }
}

QString originPrefix() {
    return ServiceOrigin::current().httpsOrigin();
}

// UTF-8 never takes fewer bytes than UTF-16 code units, so a text with more code units than the
// cap is refused unconverted. For a text in the plain JSON form, which is ASCII, that is the
// whole size rule.
void requireJsonCodeUnitsWithin(QStringView text, qsizetype maxBytes) {
    if (text.size() > maxBytes) {
        throw FormatException(QStringLiteral("JSON too large"));
    }
}

// A JSON piece of a subscription or a snapshot: at most `maxBytes` of UTF-8, nested no deeper
// than the layer allows, no key repeated. The size is checked before any decoding.
Json parseJson(QStringView text, qsizetype maxBytes) {
    requireJsonCodeUnitsWithin(text, maxBytes);
    const QByteArray bytes = text.toUtf8();
    // Text outside ASCII can pass the first check and still be too long: under a cap of 4, three
    // Cyrillic letters are 3 code units but 6 bytes.
    if (bytes.size() > maxBytes) {
        throw FormatException(QStringLiteral("JSON too large"));
    }
    auto parsed = parseBoundedJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                   kMaxSubscriptionJsonDepth);
    if (!parsed) {
        throw FormatException(QStringLiteral("Invalid JSON"));
    }
    return std::move(*parsed);
}

QString jsonText(const Json& value) {
    // An indent of -1 writes everything on one line and line breaks inside strings are escaped, so
    // a value can never split the marker line that carries it. The strict handler throws on
    // invalid UTF-8 instead of replacing it.
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::strict));
}

// A description may hold emoji sequences (joined by U+200D) but no other invisible or control
// character that could disguise what the user reads.
bool isCleanDescription(const QString& text) {
    // The class \p{C} includes U+200D, which is why the joiner is taken out of a copy before
    // matching. The line and paragraph separators belong to another class and have to be named.
    static const QRegularExpression forbidden(QStringLiteral("[\\p{C}\\x{2028}\\x{2029}]"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    QString withoutJoiners = text;
    withoutJoiners.remove(QChar(0x200D));
    return !forbidden.match(withoutJoiners).hasMatch();
}

// Markers read since the last link line. They describe the next link and are cleared once it has
// taken them.
struct PendingMarkers {
    std::optional<QString> id;
    std::optional<QString> description;
    std::optional<std::vector<VpnTransportAlternative>> transports;
    std::optional<bool> technical;

    // Asks whether a marker was present, not what it said: a technical marker of "false" counts as
    // pending.
    bool any() const { return id || description || transports || technical; }
};

// The text is a view into the decoded subscription, so a LinkLine must not outlive the string that
// parseDocument holds.
struct LinkLine {
    QStringView text;
    PendingMarkers markers;
};

bool isLowerAsciiAlnum(QChar c) {
    return (c.unicode() >= 'a' && c.unicode() <= 'z') || (c.unicode() >= '0' && c.unicode() <= '9');
}

// A transport id: 1 to 40 of a-z, 0-9 and '-', not starting with '-'.
bool isTransportId(QStringView id) {
    return !id.isEmpty() && id.size() <= 40 && isLowerAsciiAlnum(id.front()) &&
           std::all_of(id.begin(), id.end(), [](QChar c) { return isLowerAsciiAlnum(c) || c == QLatin1Char('-'); });
}

// A mode id: 64 lower-case hexadecimal digits.
bool isModeId(QStringView id) {
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](QChar c) {
               return (c.unicode() >= '0' && c.unicode() <= '9') || (c.unicode() >= 'a' && c.unicode() <= 'f');
           });
}

// Reads the JSON array of id and uri pairs through a quick reader for the plain form, or else
// through the general parser. Both routes end in `take`, so an entry meets the same rules
// whichever way it was read.
std::vector<VpnTransportAlternative> parseTransportsMarker(QStringView value) {
    // At most four entries: the ones taken so far are searched one by one.
    std::vector<VpnTransportAlternative> out;
    const auto take = [&](const QString& id, const QString& uri) {
        const auto taken = [&out](auto member, const QString& value) {
            return std::any_of(out.begin(), out.end(), [&](const auto& entry) { return entry.*member == value; });
        };
        require(isTransportId(id) && !taken(&VpnTransportAlternative::id, id), "Invalid transport id");
        const auto link = LinkView::parse(uri);
        require(link.has_value(), "Invalid transport link");
        // Duplicates are compared in canonical form, so two spellings that come out as the same
        // link count as a repeat.
        const QString canonical = ServiceLinkRules::parseVelmorTransport(id, *link);
        require(!taken(&VpnTransportAlternative::uri, canonical), "Repeated transport link");
        out.push_back({id, canonical});
    };
    // Checked here because the quick reader runs before parseJson, which has its own size check.
    requireJsonCodeUnitsWithin(value, kMaxTransportsMarkerBytes);
    // No result means only that the text is not in the plain form; whether it is valid is left to
    // the general parser.
    if (const auto plain = readPlainPairArray(value, QLatin1String("id"), QLatin1String("uri"))) {
        require(!plain->empty() && plain->size() <= 4, "Invalid transports marker");
        for (const auto& [id, uri] : *plain) {
            take(id, uri);
        }
        return out;
    }
    const Json entries = parseJson(value, kMaxTransportsMarkerBytes);
    require(entries.is_array() && !entries.empty() && entries.size() <= 4, "Invalid transports marker");
    for (const auto& entry : entries) {
        // Two members that include both names leave no room for an extra key.
        require(entry.is_object() && entry.size() == 2 && entry.contains("id") && entry.contains("uri") &&
                    entry["id"].is_string() && entry["uri"].is_string(),
                "Invalid transport entry");
        take(QString::fromStdString(entry["id"].get<std::string>()),
             QString::fromStdString(entry["uri"].get<std::string>()));
    }
    return out;
}

// perLinkIds runs parallel to links, one id for each, while modes is not tied to them by position.
struct Catalog {
    std::vector<VpnMode> modes;
    QStringList links;
    QStringList perLinkIds;
};

Catalog parseCatalogMarker(QStringView value) {
    // Limits the base64 text before it is decoded: 4,194,304 characters, at four for three bytes,
    // give at most 3,145,728 bytes.
    require(value.size() <= 4'194'304, "Catalogue too large");
    const auto bytes = decodeBase64Lenient(value);
    require(bytes.has_value(), "Invalid catalogue encoding");
    const auto text = decodeUtf8Strict(*bytes);
    require(text.has_value(), "Invalid catalogue encoding");
    // Four MiB of base64 decode to at most three MiB of JSON.
    constexpr qsizetype kMaxCatalogueJsonBytes = 3 * 1'048'576;
    Catalog catalog;
    requireJsonCodeUnitsWithin(*text, kMaxCatalogueJsonBytes);
    if (auto plain = readPlainStringArray(*text)) {
        require(plain->size() <= 512, "Invalid catalogue");
        catalog.links = std::move(*plain);
    } else {
        const Json links = parseJson(*text, kMaxCatalogueJsonBytes);
        require(links.is_array() && links.size() <= 512, "Invalid catalogue");
        for (const auto& link : links) {
            require(link.is_string(), "Invalid catalogue entry");
            catalog.links << QString::fromStdString(link.get<std::string>());
        }
    }
    // An empty array is valid and gives a catalogue without servers; it still counts as the
    // document's one catalogue.
    if (!catalog.links.isEmpty()) {
        // Each link's own identifier, an equivalent duplicate's included: the one it would get
        // parsed alone.
        catalog.modes = parseExternalLinks(catalog.links, true, kCentralCatalogNamespace, &catalog.perLinkIds);
        require(catalog.perLinkIds.size() == catalog.links.size(), "Invalid catalogue entry");
    }
    return catalog;
}

// Works in two passes. The first sorts the lines and checks their order and number; the second
// parses the links, so a document with a misplaced marker or too many links fails before any
// service link is parsed. A throw leaves nothing half done, as the snapshot is returned only when
// complete.
SubscriptionSnapshot parseDocument(const QString& url, const QString& body, int catalogRevision,
                                   const QDateTime& now) {
    // Throws for an address that is not accepted, before the body is decoded.
    const QString address = configurationUrl(url);
    // Only the two profile addresses may supply a catalogue or a picker. From a subscription link,
    // a catalogue fails the whole document, while a picker is counted but its value is not kept.
    const bool apiSource = url == appApiProfileUrl() || url == accessApiProfileUrl();
    // The lines are views over the decoded text; a value becomes a string of its own only where
    // it is kept.
    const QString text =
        decodeSubscriptionBody(body, {QLatin1String("vless://"), QLatin1String("ss://"), QLatin1String("#")});
    const QList<QStringView> lines = subscriptionLineViews(text);

    // Pickers are counted instead of refused, so a repeated one costs the presentation but not the
    // modes.
    int pickerCount = 0;
    std::optional<QString> pickerValue;
    std::optional<Catalog> catalog;
    PendingMarkers pending;
    std::vector<LinkLine> links;
    const auto valueAfter = [](QStringView line, const QString& marker) {
        return trimmedView(line.sliced(marker.size()));
    };

    // The known prefixes are tested before the general '#' case, which would otherwise swallow
    // them as comments.
    for (const QStringView line : lines) {
        if (line.startsWith(kPickerMarker)) {
            ++pickerCount;
            if (apiSource) {
                pickerValue = valueAfter(line, kPickerMarker).toString();
            }
        } else if (line.startsWith(kCatalogMarker)) {
            // The catalogue may appear once and may not stand between a link's markers and that
            // link.
            require(apiSource && !catalog && !pending.any(), "Unexpected catalogue");
            catalog = parseCatalogMarker(valueAfter(line, kCatalogMarker));
        } else if (line.startsWith(kIdMarker)) {
            const QStringView value = valueAfter(line, kIdMarker);
            require(!pending.id && isModeId(value), "Invalid mode id marker");
            pending.id = value.toString();
        } else if (line.startsWith(kDescriptionMarker)) {
            require(!pending.description, "Repeated description marker");
            // The value is a quoted JSON string. The byte cap limits the written form, and the
            // check below limits the decoded text to 200 code units.
            const Json value = parseJson(valueAfter(line, kDescriptionMarker), kMaxDescriptionMarkerBytes);
            require(value.is_string(), "Invalid description marker");
            const QString description = QString::fromStdString(value.get<std::string>());
            require(description.size() <= 200 && isCleanDescription(description), "Invalid description");
            pending.description = description;
        } else if (line.startsWith(kTechnicalMarker)) {
            const QStringView value = valueAfter(line, kTechnicalMarker);
            // Only the exact words count: "True" or "1" fails the document instead of being read
            // as false.
            require(!pending.technical && (value == QLatin1String("true") || value == QLatin1String("false")),
                    "Invalid technical marker");
            pending.technical = value == QLatin1String("true");
        } else if (line.startsWith(kTransportsMarker)) {
            require(!pending.transports, "Repeated transports marker");
            pending.transports = parseTransportsMarker(valueAfter(line, kTransportsMarker));
        } else if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            // Blank lines and unknown comments leave the pending markers in place, so they may
            // stand between a marker and its link.
            continue;
        } else {
            // Each check reads as "if the first is present, the rest must be": an id alone is
            // fine, transports need an id, and a technical flag needs both.
            // SubscriptionSnapshot::body keeps to this by writing the flag only beside transports.
            require(!pending.transports || pending.id, "Transports need a mode id");
            require(!pending.technical || (pending.id && pending.transports), "Technical flag needs id and transports");
            links.push_back({line, pending});
            // Cleared so that the next link starts without this one's markers.
            pending = {};
        }
    }
    // Markers left over here have no link to describe, which points to a cut or misordered text,
    // so the document is refused.
    require(!pending.any(), "Marker after the last link");
    require(!links.empty() && links.size() <= 32, "Invalid number of links");

    SubscriptionSnapshot snapshot;
    QSet<QString> ids;
    int position = 0;
    for (const auto& link : links) {
        // Counts from 1 over all links, Shadowsocks ones included: a VLESS link after one
        // Shadowsocks link gets position 2.
        ++position;
        const auto transports = link.markers.transports.value_or(std::vector<VpnTransportAlternative>{});
        std::optional<VpnMode> mode;
        // The scheme is matched without regard to case; whatever does not match goes to the VLESS
        // parser.
        if (link.text.startsWith(QLatin1String("ss://"), Qt::CaseInsensitive)) {
            require(transports.empty(), "Shadowsocks modes carry no transports");
            const auto parsed = LinkView::parse(link.text);
            require(parsed.has_value(), "Invalid link");
            const VpnMode ss = ServiceLinkRules::parseShadowsocks2022(*parsed, link.markers.id, link.markers.description);
            mode = VpnMode(ss.id(), ss.name(), ss.uri(), link.markers.technical.value_or(ss.technical()),
                           ss.storedDescription(), {}, VpnModeOrigin::owned);
        } else {
            ServiceLinkRules::Markers markers{link.markers.id, link.markers.description, transports,
                                              link.markers.technical};
            mode = ServiceLinkRules::parseVlessServiceLink(link.text, position, markers);
        }
        // Checked on the parsed mode instead of the marker, so an id that came without a marker is
        // compared as well.
        require(!ids.contains(mode->id()), "Repeated mode id");
        ids.insert(mode->id());
        snapshot.modes.push_back(*mode);
    }

    // Decoded last because the picker needs the mode ids and the catalogue's links and ids, and
    // its line may come before theirs. With two pickers there is no telling which one counts, so
    // neither is used.
    if (pickerCount == 1 && pickerValue) {
        QStringList modeIds;
        for (const auto& mode : snapshot.modes) {
            modeIds << mode.id();
        }
        snapshot.presentation = PickerPresentation::decode(*pickerValue, catalog ? catalog->perLinkIds : QStringList{},
                                                           catalog ? catalog->links : QStringList{}, modeIds);
    }
    // The canonical address is kept, not the text that was passed in.
    snapshot.url = address;
    if (catalog) {
        snapshot.externalModes = catalog->modes;
        snapshot.catalogLinks = catalog->links;
    }
    snapshot.updatedAt = now;
    snapshot.catalogRevision = catalogRevision;
    return snapshot;
}

}  // namespace

// Built on each call from the current service origin, so the result must be compared with
// addresses of that same origin.
QString appApiProfileUrl() {
    return originPrefix() + QStringLiteral("/api/app/v1/profile");
}

QString accessApiProfileUrl() {
    return originPrefix() + QStringLiteral("/api/access/v1/profile");
}

// Gives a complete snapshot or throws. The caller's existing snapshot is not touched, which is
// what the unsupported-modes sentence promises. `now` becomes the snapshot's update time, the
// current time if none is given.
SubscriptionSnapshot parseSubscription(const QString& url, const QString& body, int catalogRevision,
                                       std::optional<QDateTime> now) {
    // UTF-8 takes at least a byte per code unit, so a body with more code units than the cap is
    // refused without measuring it.
    if (body.size() > kMaxSubscriptionBodyBytes || utf8Length(body) > kMaxSubscriptionBodyBytes) {
        throw SubscriptionException(QStringLiteral("Ответ подписки слишком большой."));
    }
    // The size check stays outside this block: inside it, its own sentence would be replaced by
    // the general one.
    try {
        return parseDocument(url, body, catalogRevision, now.value_or(QDateTime::currentDateTime()));
    } catch (const AppError&) {
        throw SubscriptionException(kUnsupported);
    }
}

// The profile addresses are compared first because subscriptionUrl would refuse them: their path
// has four segments and a subscription link has one. decodeUtf8 and parseDocument both apply this
// function to the same address, so a canonical address has to map to itself.
QString configurationUrl(const QString& text) {
    const QString trimmed = trimUnicode(text);
    if (trimmed == accessApiProfileUrl()) {
        return accessApiProfileUrl();
    }
    if (trimmed == appApiProfileUrl()) {
        return appApiProfileUrl();
    }
    return subscriptionUrl(trimmed);
}

// Accepts only an https link to the service's own host and port, without user info, whose path is
// a single token. The result is rebuilt from those checked parts instead of being edited from the
// input.
QString subscriptionUrl(const QString& text) {
    const auto& origin = ServiceOrigin::current();
    const auto refuse = [&] {
        return SubscriptionException(QStringLiteral("Нужна ссылка на подписку с ") + origin.host + QLatin1Char('.'));
    };
    const auto link = LinkUri::parse(trimUnicode(text));
    // A link without a port is taken as 443, so it matches only when the service's origin uses 443
    // too.
    if (!link || link->scheme != QStringLiteral("https") || !link->hasAuthority || !origin.isHost(link->host) ||
        !link->userInfo.isEmpty() || link->port.value_or(443) != origin.port) {
        throw refuse();
    }
    // Empty parts are skipped, so "/token", "/token/" and "//token" all give one segment and the
    // same canonical link.
    QStringList segments = link->path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The end is written as \z because '$' would also match before a final line break.
    static const QRegularExpression token(QStringLiteral("^[a-zA-Z0-9_-]{24,160}\\z"));
    if (segments.size() != 1 || !token.match(segments.front()).hasMatch()) {
        throw refuse();
    }
    // Only the token is carried over, so a query or fragment in the input does not reach the
    // result.
    return originPrefix() + QLatin1Char('/') + segments.front() + QLatin1Char('/');
}

// Writes what parseDocument reads: each mode's markers, then its link, with the catalogue and
// picker after the last link, where no marker is pending. externalModes is not written, since
// parsing catalogLinks produces it again. The space after each marker's colon is trimmed on
// reading.
QString SubscriptionSnapshot::body() const {
    QStringList lines;
    for (const auto& mode : modes) {
        lines << QStringLiteral("#quil-mode-id: ") + mode.id();
        if (mode.storedDescription()) {
            lines << QStringLiteral("#quil-mode-description: ") + jsonText(mode.storedDescription()->toStdString());
        }
        // The flag and the transports are written together or not at all, because the parser
        // refuses a flag without transports.
        if (!mode.transports().empty()) {
            lines << QStringLiteral("#quil-mode-technical: ") +
                         (mode.technical() ? QStringLiteral("true") : QStringLiteral("false"));
            Json transports = Json::array();
            for (const auto& alternative : mode.transports()) {
                // The ordered JSON type keeps id before uri, the order in which
                // parseTransportsMarker names them to its quick reader.
                transports.push_back({{"id", alternative.id.toStdString()}, {"uri", alternative.uri.toStdString()}});
            }
            lines << QStringLiteral("#quil-mode-transports: ") + jsonText(transports);
        }
        lines << mode.uri();
    }
    if (!catalogLinks.isEmpty()) {
        Json links = Json::array();
        for (const QString& link : catalogLinks) {
            links.push_back(link.toStdString());
        }
        // Base64 keeps the whole list on one line of ASCII, whatever characters the links hold.
        lines << kCatalogMarker + QLatin1Char(' ') + QString::fromLatin1(jsonText(links).toUtf8().toBase64());
    }
    if (presentation) {
        lines << kPickerMarker + QLatin1Char(' ') + presentation->text();
    }
    return lines.join(QLatin1Char('\n'));
}

// Version 1 is the one version that decodeUtf8 accepts, so raising it here alone would make every
// new snapshot unreadable.
QString SubscriptionSnapshot::encode() const {
    const Json object = {{"version", 1},
                         {"catalogRevision", catalogRevision},
                         {"url", url.toStdString()},
                         {"updatedAt", toUtcIsoString(updatedAt).toStdString()},
                         {"body", body().toStdString()}};
    return jsonText(object);
}

SubscriptionSnapshot SubscriptionSnapshot::decode(const QString& text) {
    // UTF-8 takes at least a byte per code unit: a longer text is refused unconverted.
    if (text.size() > kMaxSubscriptionCacheBytes) {
        throw SubscriptionException(kCorrupt);
    }
    const QByteArray bytes = text.toUtf8();
    return decodeUtf8(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// Checks the wrapper's fields, then hands the stored body to parseSubscription like a fresh
// download. A failure at either stage, parseSubscription's own exception included, comes out as
// the corrupt-cache sentence.
SubscriptionSnapshot SubscriptionSnapshot::decodeUtf8(std::string_view text) {
    try {
        require(text.size() <= static_cast<std::size_t>(kMaxSubscriptionCacheBytes), "JSON too large");
        // The snapshot object is flat; its body, megabytes of text, is decoded once.
        auto parsed = readFlatObject(text);
        // The flat reader covers the form expected here; a text it does not take gets a second try
        // with the general parser.
        if (!parsed) {
            parsed = parseBoundedJson(text, kMaxSubscriptionJsonDepth);
        }
        require(parsed.has_value(), "Invalid JSON");
        const Json& object = *parsed;
        require(object.is_object(), "Invalid snapshot");
        // Returns a pointer into `parsed`, or null for a missing key, so that each caller decides
        // whether the field is required.
        const auto field = [&object](const char* key) -> const Json* {
            const auto found = object.find(key);
            return found == object.end() ? nullptr : &*found;
        };
        const auto textField = [&field](const char* key) {
            const Json* value = field(key);
            require(value != nullptr && value->is_string(), "Invalid snapshot");
            return QString::fromStdString(value->get_ref<const std::string&>());
        };
        const Json* version = field("version");
        require(version != nullptr && exactInteger<std::int64_t>(*version) == 1, "Unsupported snapshot version");
        // Checked against the current service origin, so a snapshot saved under a different one is
        // refused instead of loaded.
        const QString url = configurationUrl(textField("url"));
        const QString body = textField("body");
        const auto updatedAt = parseIsoDateTime(textField("updatedAt"));
        require(updatedAt.has_value(), "Invalid snapshot time");
        // A snapshot without a revision keeps 0, which differs from the current 2 and so counts as
        // stale.
        int revision = 0;
        if (const Json* stored = field("catalogRevision")) {
            // Read at full width: a narrowing read would turn a huge stored revision into a
            // small one, and a stale snapshot would pass for a fresh one.
            const auto exact = exactInteger<int>(*stored);
            require(exact.has_value(), "Invalid catalogue revision");
            revision = *exact;
        }
        // The stored time is passed as `now`, so the snapshot keeps its real age; without it, each
        // load would make it look newly fetched.
        return parseSubscription(url, body, revision, *updatedAt);
    } catch (const AppError&) {
        throw SubscriptionException(kCorrupt);
    }
}

// The comparison is strict: 00:10 UTC gives 00:30 the same day, but 00:30 itself gives the next
// day, so the result is always later than `t`. The day is taken in UTC: 02:15 at UTC+3 is 23:15
// the day before, and the refresh falls at 03:30 local time.
QDateTime nextSubscriptionRefresh(const QDateTime& t) {
    const QDateTime utc = t.toUTC();
    const QDateTime due(utc.date(), QTime(0, 30), QTimeZone::utc());
    return utc < due ? due : due.addSecs(86'400);
}

QString toUtcIsoString(const QDateTime& time) {
    // The suffix is true only because the time is converted to UTC first; parseIsoDateTime relies
    // on it to read the same moment back.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

std::optional<QDateTime> parseIsoDateTime(const QString& text) {
    // A time with Z or an offset is read as that moment, while one without either is taken as
    // local time.
    QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    return parsed;
}

}  // namespace quil
