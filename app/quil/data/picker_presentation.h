#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace quil {

// The service's ordering of the mode picker: which service modes and catalogue servers come in
// which order, and which are hidden. A presentation that does not match its subscription exactly
// is dropped, never an error.
class PickerPresentation {
public:
    static inline const QStringList kOwnedPresentationIds = {
        QStringLiteral("smart"), QStringLiteral("dynamic"), QStringLiteral("frankfurt-velmor"),
        QStringLiteral("frankfurt-direct")};

    static std::optional<PickerPresentation> decode(const QString& text, const QStringList& catalogModeIds,
                                                    const QStringList& catalogLinks, const QStringList& modeIds);

    const QString& text() const { return m_text; }
    const QStringList& ownedIds() const { return m_ownedIds; }
    const QStringList& externalIds() const { return m_externalIds; }
    const QSet<QString>& hiddenIds() const { return m_hiddenIds; }

    // The owned items in presented order, then the external ones; hidden items left out.
    template <typename T>
    std::vector<T> visible(const std::vector<T>& items, const std::function<QString(const T&)>& idOf,
                           const std::function<bool(const T&)>& isOwned) const {
        std::vector<T> out;
        appendGroup<T>(out, items, idOf, [&](const T& item) { return isOwned(item); }, m_ownedIds);
        appendGroup<T>(out, items, idOf, [&](const T& item) { return !isOwned(item); }, m_externalIds);
        return out;
    }

    friend bool operator==(const PickerPresentation&, const PickerPresentation&) = default;

private:
    template <typename T>
    void appendGroup(std::vector<T>& out, const std::vector<T>& items, const std::function<QString(const T&)>& idOf,
                     const std::function<bool(const T&)>& inGroup, const QStringList& order) const {
        QStringList ids;
        std::vector<std::optional<T>> gathered;
        for (const T& item : items) {
            if (!inGroup(item)) {
                continue;
            }
            const QString id = idOf(item);
            const qsizetype at = ids.indexOf(id);
            if (at >= 0) {
                gathered[static_cast<std::size_t>(at)] = item;
            } else {
                ids << id;
                gathered.emplace_back(item);
            }
        }
        std::vector<bool> taken(gathered.size(), false);
        for (const QString& id : order) {
            const qsizetype at = ids.indexOf(id);
            if (at < 0 || taken[static_cast<std::size_t>(at)]) {
                continue;
            }
            taken[static_cast<std::size_t>(at)] = true;
            if (!m_hiddenIds.contains(id)) {
                out.push_back(*gathered[static_cast<std::size_t>(at)]);
            }
        }
        for (std::size_t i = 0; i < gathered.size(); ++i) {
            if (!taken[i] && !m_hiddenIds.contains(ids[static_cast<qsizetype>(i)])) {
                out.push_back(*gathered[i]);
            }
        }
    }

    QString m_text;
    QStringList m_ownedIds;
    QStringList m_externalIds;
    QSet<QString> m_hiddenIds;
};

// "external-node-" and 32 hex digits of the link's SHA-256 after cutting the fragment,
// lower-casing the scheme and dropping one trailing "?"; nullopt without a scheme.
std::optional<QString> pickerExternalIdentity(const QString& link);

}  // namespace quil
