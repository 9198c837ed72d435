/*
 * Turns an appcast's XML into release entries and picks the newest one for a platform. The
 * document is read twice: the first pass refuses document types and malformed XML before any
 * release is looked at, the second walks the releases. A release that breaks a rule is normally
 * dropped alone, while an error of the document or the reader throws. Entries keep the document's
 * order, which decides between equal builds when one is offered.
 */
#include "host/update_appcast.h"

#include "app/core/error/app_error.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

#include <limits>
#include <map>

namespace quil::host {
namespace {

bool matches(const char* pattern, const QString& text) {
    // Patterns of ASCII classes only, anchored as a whole.
    const QRegularExpression expression(QRegularExpression::anchoredPattern(QLatin1String(pattern)));
    return expression.match(text).hasMatch();
}

// At most 18 digits fit a 64-bit integer without overflow, so the conversion cannot fail after the
// match. Signs, blanks and an empty text do not match; "0" matches but falls below the lowest
// value, 1.
std::optional<std::int64_t> wholeNumber(const QString& text, std::int64_t most) {
    if (!matches("[0-9]{1,18}", text)) {
        return std::nullopt;
    }
    const std::int64_t value = text.toLongLong();
    return value >= 1 && value <= most ? std::optional(value) : std::nullopt;
}

// A document type could declare entities; an appcast has no use for one.
void refuseDocumentTypes(const QByteArray& xml) {
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference) {
            throw FormatException(QStringLiteral("appcast declares a document type"));
        }
    }
    // The loop also ends at a parse error, since atEnd() is true then as well; this check tells
    // the two apart.
    if (reader.hasError()) {
        throw FormatException(QStringLiteral("appcast is no well-formed XML: ") + reader.errorString());
    }
}

// The archive as a file of the appcast's folder, or none when it names another place.
std::optional<QUrl> archiveBeside(const QUrl& appcast, const QString& href) {
    const QUrl reference(href, QUrl::StrictMode);
    if (!reference.isValid()) {
        return std::nullopt;
    }
    const QUrl resolved = appcast.resolved(reference);
    const QString name = resolved.fileName(QUrl::FullyEncoded);
    // The address must equal the bare file name resolved against the appcast. With an appcast at
    // "/feed/appcast.xml", "a.tar.gz" gives "/feed/a.tar.gz" both ways and passes; "../a.tar.gz"
    // gives "/a.tar.gz" and is refused, as is another host. The name is compared in encoded form,
    // so a percent escape does not match the pattern.
    if (!matches("[A-Za-z0-9][A-Za-z0-9._+-]{0,127}\\.tar\\.gz", name) || resolved.hasQuery() ||
        resolved.hasFragment() || resolved != appcast.resolved(QUrl(name))) {
        return std::nullopt;
    }
    return resolved;
}

// Reads one <release>; none when it breaks a rule. Leaves the reader after its end.
std::optional<UpdateEntry> readRelease(QXmlStreamReader& reader, const QUrl& appcast) {
    std::map<QString, QString> texts;
    std::optional<std::map<QString, QString>> archive;
    // A repeated field is only noted here. Returning at once would leave the reader inside the
    // release, and the caller's loop would go on from the wrong depth.
    bool repeated = false;
    while (reader.readNextStartElement()) {
        const QString name = reader.name().toString();
        if (name == QStringLiteral("archive")) {
            repeated = repeated || archive.has_value();
            archive.emplace();
            for (const auto& attribute : reader.attributes()) {
                (*archive)[attribute.name().toString()] = attribute.value().toString();
            }
            reader.skipCurrentElement();
        } else if (name == QStringLiteral("version") || name == QStringLiteral("build") ||
                   name == QStringLiteral("platform") || name == QStringLiteral("notes")) {
            repeated = repeated || texts.contains(name);
            // An element nested in one of these texts is a reader error, which makes `parse` throw
            // for the whole document instead of dropping this release.
            texts[name] = reader.readElementText();
        } else {
            reader.skipCurrentElement();
        }
    }
    // Notes are the one field that may be missing; they then come out empty below.
    if (repeated || !archive || !texts.contains(QStringLiteral("version")) ||
        !texts.contains(QStringLiteral("build")) || !texts.contains(QStringLiteral("platform"))) {
        return std::nullopt;
    }
    UpdateEntry entry;
    entry.version = texts[QStringLiteral("version")];
    entry.platform = texts[QStringLiteral("platform")];
    entry.notes = texts[QStringLiteral("notes")];
    const auto build = wholeNumber(texts[QStringLiteral("build")], std::numeric_limits<std::int64_t>::max());
    // A missing attribute reads as an empty text here, which the number, address and digest checks
    // each refuse.
    const auto length = wholeNumber((*archive)[QStringLiteral("length")], UpdateAppcast::kMostArchiveBytes);
    const auto url = archiveBeside(appcast, (*archive)[QStringLiteral("href")]);
    // Lowered before the check, so a digest in capitals is accepted and stored in the form the
    // entry promises.
    const QString sha256 = (*archive)[QStringLiteral("sha256")].toLower();
    // The version has to begin with a digit: "1.0.1" passes, "v1.0.1" does not.
    if (!matches("[0-9][0-9A-Za-z.+-]{0,39}", entry.version) || entry.platform.isEmpty() || !build || !length ||
        !url || entry.notes.size() > UpdateAppcast::kMostNotesLength || !matches("[0-9a-f]{64}", sha256)) {
        return std::nullopt;
    }
    entry.build = *build;
    entry.length = *length;
    entry.archiveUrl = *url;
    entry.archiveName = url->fileName();
    entry.sha256 = sha256.toStdString();
    return entry;
}

}  // namespace

std::vector<UpdateEntry> UpdateAppcast::parse(const QByteArray& xml, const QUrl& appcast) {
    // Checked before any parsing, so an oversized document costs no reader work.
    if (xml.size() > kMostBytes) {
        throw FormatException(QStringLiteral("appcast is larger than 256 KiB"));
    }
    refuseDocumentTypes(xml);
    QXmlStreamReader reader(xml);
    if (!reader.readNextStartElement() || reader.name() != QStringLiteral("appcast")) {
        throw FormatException(QStringLiteral("no appcast"));
    }
    std::vector<UpdateEntry> entries;
    while (reader.readNextStartElement()) {
        if (reader.name() == QStringLiteral("release")) {
            if (auto entry = readRelease(reader, appcast)) {
                entries.push_back(std::move(*entry));
            }
        } else {
            reader.skipCurrentElement();
        }
    }
    // The loop ends in the same way at the closing tag and at an error, so the entries gathered so
    // far count only without one.
    if (reader.hasError()) {
        throw FormatException(QStringLiteral("appcast is unreadable: ") + reader.errorString());
    }
    return entries;
}

std::optional<UpdateEntry> UpdateAppcast::offer(const std::vector<UpdateEntry>& entries, const QString& platform,
                                                std::int64_t installedBuild) {
    const UpdateEntry* best = nullptr;
    for (const auto& entry : entries) {
        // Both comparisons are strict. With build 5 installed and builds 5, 7 and 7 listed, the
        // first 7 is offered; with only 5 listed there is no offer.
        if (entry.platform == platform && entry.build > installedBuild && (!best || entry.build > best->build)) {
            best = &entry;
        }
    }
    return best ? std::optional(*best) : std::nullopt;
}

}  // namespace quil::host
