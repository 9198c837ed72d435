/*
 * Turns the service's encoded picker text into ordered lists of ids and a set of hidden ones.
 * `decode` takes the text through base64, strict UTF-8 and depth-bounded JSON, then matches the
 * document against the caller's modes and catalogue links, giving nullopt at the first mismatch.
 * Catalogue links are recognised by a hash identity, so the document refers to servers without
 * carrying their links. The result keeps the input text, and its ids come from the caller's lists,
 * not from the document.
 */
#include "app/quil/data/picker_presentation.h"

#include "app/quil/data/subscription_text.h"
#include "app/utils/bounded_json.h"
#include "app/utils/content_id.h"
#include "app/utils/text_codec.h"

#include <nlohmann/json.hpp>

#include <QHash>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

// Equal size plus the presence of every listed key rules out extra keys, as long as the list
// itself has no repeats. Callers run it before `operator[]`, which on a const object needs the key
// to exist.
bool hasExactKeys(const Json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size()) {
        return false;
    }
    for (const char* key : keys) {
        if (!object.contains(key)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<QString> pickerExternalIdentity(const QString& link) {
    QString text = link;
    const qsizetype hash = text.indexOf(QLatin1Char('#'));
    if (hash >= 0) {
        text.truncate(hash);
    }
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon < 1) {
        return std::nullopt;
    }
    text = text.left(colon).toLower() + text.mid(colon);
    if (text.endsWith(QLatin1Char('?'))) {
        text.chop(1);
    }
    return QStringLiteral("external-node-") + sha256Hex(text).left(32);
}

std::optional<PickerPresentation> PickerPresentation::decode(const QString& text, const QStringList& catalogModeIds,
                                                             const QStringList& catalogLinks,
                                                             const QStringList& modeIds) {
    if (text.size() > 262'144) {
        return std::nullopt;
    }
    const auto bytes = decodeBase64Lenient(text);
    const auto utf8 = bytes ? decodeUtf8Strict(*bytes) : std::nullopt;
    if (!utf8) {
        return std::nullopt;
    }
    auto parsed = parseBoundedJson(utf8->toStdString(), kMaxSubscriptionJsonDepth);
    if (!parsed) {
        return std::nullopt;
    }
    Json& document = *parsed;
    if (!hasExactKeys(document, {"version", "revision", "owned", "external"}) ||
        exactInteger<std::int64_t>(document["version"]) != 1 ||
        exactInteger<std::int64_t>(document["revision"]).value_or(-1) < 0 || !document["owned"].is_array() ||
        !document["external"].is_array()) {
        return std::nullopt;
    }

    QHash<QString, qsizetype> identityIndex;
    for (qsizetype i = 0; i < catalogLinks.size(); ++i) {
        const auto identity = pickerExternalIdentity(catalogLinks[i]);
        if (!identity) {
            return std::nullopt;
        }
        // Links that share an identity keep the first position: for links A, B, A the index holds
        // A at 0 and B at 1, so the document needs two external entries, not three.
        if (!identityIndex.contains(*identity)) {
            identityIndex.insert(*identity, i);
        }
    }
    if (modeIds.size() != 4 || document["owned"].size() != 4 || catalogModeIds.size() != catalogLinks.size() ||
        catalogModeIds.size() > 512 || static_cast<qsizetype>(document["external"].size()) != identityIndex.size()) {
        return std::nullopt;
    }

    PickerPresentation presentation;
    presentation.m_text = text;
    QSet<QString> entryIds;
    // `entryIds` spans both calls, so an id cannot appear among owned and external entries alike,
    // while the index and target sets start afresh for each array.
    const auto readArray = [&](const Json& entries, const char* indexKey, const QStringList& indexed, bool owned,
                               QStringList& out) {
        QSet<qint64> usedIndexes;
        QSet<QString> usedTargets;
        for (const auto& entry : entries) {
            if (!hasExactKeys(entry, {"id", indexKey, "visible"}) || !entry["id"].is_string() ||
                !exactInteger<std::int64_t>(entry[indexKey]) || !entry["visible"].is_boolean()) {
                return false;
            }
            const QString id = QString::fromStdString(entry["id"].get<std::string>());
            const qint64 index = *exactInteger<std::int64_t>(entry[indexKey]);
            if (entryIds.contains(id) || index < 0 || index >= indexed.size() || usedIndexes.contains(index)) {
                return false;
            }
            entryIds.insert(id);
            usedIndexes.insert(index);
            // `index` is already known to be non-negative here, so the -1 for an unknown identity
            // cannot match it.
            if (owned ? !kOwnedPresentationIds.contains(id) : identityIndex.value(id, -1) != index) {
                return false;
            }
            const QString target = indexed[index];
            if (usedTargets.contains(target)) {
                return false;
            }
            usedTargets.insert(target);
            out << target;
            if (!entry["visible"].get<bool>()) {
                presentation.m_hiddenIds.insert(target);
            }
        }
        return true;
    };
    if (!readArray(document["owned"], "profile_index", modeIds, true, presentation.m_ownedIds) ||
        !readArray(document["external"], "link_index", catalogModeIds, false, presentation.m_externalIds)) {
        return std::nullopt;
    }
    return presentation;
}

}  // namespace quil
