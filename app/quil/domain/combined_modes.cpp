/*
 * Builds the list of modes offered to the user and picks the one to select from it. Links are
 * reduced to a comparable key, and combineModes uses those keys to drop catalogue and imported
 * servers that repeat an earlier one, while owned modes all stay. chooseModeId then works on such
 * a list by flags, ids and order alone, without looking at links.
 */
#include "app/quil/domain/combined_modes.h"

#include "app/quil/domain/subscription_exception.h"
#include "app/utils/link_uri.h"

#include <QSet>
#include <QVarLengthArray>

#include <algorithm>

namespace quil {

namespace {

// An item without "=" is a name as a whole, so "a" and "a=1" sort as equals.
QStringView parameterName(QStringView item) {
    const qsizetype equals = item.indexOf(QLatin1Char('='));
    return equals < 0 ? item : item.first(equals);
}

}  // namespace

QString modeConnectionKey(const QString& link) {
    const auto view = LinkView::parse(link);
    if (!view) {
        const qsizetype hash = link.indexOf(QLatin1Char('#'));
        return hash < 0 ? link : link.first(hash);
    }
    QString query;
    if (view->query) {
        QVarLengthArray<QStringView, 16> items;
        for (const auto item : view->query->tokenize(QLatin1Char('&'))) {
            items.append(item);
        }
        // The sort must be stable for repeated names to keep their order:
        // "type=ws&security=tls&type=tcp" becomes "security=tls&type=ws&type=tcp".
        std::stable_sort(items.begin(), items.end(), [](QStringView a, QStringView b) {
            return parameterName(a).compare(parameterName(b)) < 0;
        });
        query.reserve(view->query->size());
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (i > 0) {
                query += QLatin1Char('&');
            }
            query += items[i];
        }
    }
    // LinkParts takes the query as a view into the local string, which therefore has to live until
    // this call returns. An empty query is passed as present and a missing one as absent, so the
    // two are not merged here.
    return writeLink(LinkParts{
        .scheme = view->scheme,
        .hasAuthority = view->hasAuthority,
        .userInfo = view->userInfo,
        .host = view->host,
        .port = view->port,
        .path = view->path,
        .query = view->query ? std::optional<QStringView>(query) : std::nullopt,
        .fragment = std::nullopt,
    });
}

std::vector<VpnMode> combineModes(const std::optional<SubscriptionSnapshot>& owned,
                                  const std::optional<ExternalSubscriptionSnapshot>& external) {
    static const std::vector<VpnMode> none;
    const auto& ownedModes = owned ? owned->modes : none;
    const auto& catalogue = owned ? owned->externalModes : none;
    const auto& imported = external ? external->modes : none;

    QSet<QString> keys;
    keys.reserve(static_cast<qsizetype>(ownedModes.size() + catalogue.size() + imported.size()));
    // Owned keys are entered without a test: two owned modes with the same key both stay, and the
    // keys serve to shut out later servers.
    for (const auto& mode : ownedModes) {
        keys.insert(modeConnectionKey(mode.uri()));
    }
    // Points into the two snapshots, so modes are copied only once the total is known to fit.
    std::vector<const VpnMode*> taken;
    for (const auto* group : {&catalogue, &imported}) {
        for (const auto& mode : *group) {
            // The set's growth tells whether the key was new. The catalogue goes first, so it wins
            // over an imported server with the same key.
            const qsizetype before = keys.size();
            keys.insert(modeConnectionKey(mode.uri()));
            if (keys.size() != before) {
                taken.push_back(&mode);
            }
        }
    }
    if (ownedModes.size() + taken.size() > kMaxCombinedModes) {
        throw SubscriptionException(kTooManyModes);
    }

    std::vector<VpnMode> out;
    out.reserve(ownedModes.size() + taken.size());
    for (const auto& mode : ownedModes) {
        if (!QuilLogicalModes::isDynamic(mode) || !mode.hasManualTransport()) {
            out.push_back(mode);
            continue;
        }
        // The mode itself leads its candidates. The loop below skips Dynamic modes, so it is not
        // added a second time.
        std::vector<VpnMode> candidates{mode};
        for (const auto& other : ownedModes) {
            if (other.hasManualTransport() && !QuilLogicalModes::isSmart(other) &&
                !QuilLogicalModes::isDynamic(other)) {
                candidates.push_back(other);
            }
        }
        out.push_back(mode.withAutomaticCandidates(std::move(candidates)));
    }
    for (const auto* mode : taken) {
        out.push_back(*mode);
    }
    return out;
}

std::optional<QString> chooseModeId(const std::vector<VpnMode>& modes, const std::optional<QString>& keep,
                                    bool showTechnicalModes) {
    std::vector<const VpnMode*> eligible;
    for (const auto& mode : modes) {
        if (showTechnicalModes || !mode.technical()) {
            // A kept id is looked for among visible modes only; if its mode is technical and
            // hidden, the default choice below applies.
            if (keep && !keep->isEmpty() && mode.id() == *keep) {
                return mode.id();
            }
            eligible.push_back(&mode);
        }
    }
    if (eligible.empty()) {
        return std::nullopt;
    }
    const bool anyOwned = std::ranges::any_of(eligible, [](const VpnMode* mode) {
        return mode->origin() == VpnModeOrigin::owned;
    });
    const VpnMode* first = nullptr;
    for (const auto* mode : eligible) {
        if (anyOwned && mode->origin() != VpnModeOrigin::owned) {
            continue;
        }
        if (mode->recommended()) {
            return mode->id();
        }
        if (first == nullptr) {
            first = mode;
        }
    }
    // Not null here: the list is not empty, and when the owned filter is on at least one owned
    // mode passed it.
    return first->id();
}

}  // namespace quil
