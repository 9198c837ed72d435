#pragma once

#include "app/quil/data/picker_presentation.h"
#include "app/quil/domain/vpn_mode.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <string_view>
#include <vector>

namespace quil {

// The catalogue rules a freshly fetched snapshot is parsed under; the controller treats other
// revisions as stale.
inline constexpr int kCurrentCatalogRevision = 2;

// The last good service subscription: its modes, the catalogue's servers and the picker
// presentation, as parsed from one subscription text.
struct SubscriptionSnapshot {
    QString url;
    std::vector<VpnMode> modes;
    std::vector<VpnMode> externalModes;
    QStringList catalogLinks;
    std::optional<PickerPresentation> presentation;
    QDateTime updatedAt;
    int catalogRevision = kCurrentCatalogRevision;

    QString encode() const;
    // The subscription text rebuilt from the snapshot (what `encode` stores as "body").
    QString body() const;
    // Throws SubscriptionException with the corrupt-cache sentence.
    static SubscriptionSnapshot decode(const QString& text);
    // The same from the text's UTF-8, as the cache file holds it.
    static SubscriptionSnapshot decodeUtf8(std::string_view text);
};

// Throws SubscriptionException.
SubscriptionSnapshot parseSubscription(const QString& url, const QString& body,
                                       int catalogRevision = kCurrentCatalogRevision,
                                       std::optional<QDateTime> now = std::nullopt);

// The canonical address of a subscription: one of the two profile URLs, else a subscription link.
QString configurationUrl(const QString& text);
// The canonical subscription link "https://<api host>/<token>/"; throws SubscriptionException.
QString subscriptionUrl(const QString& text);

QString appApiProfileUrl();
QString accessApiProfileUrl();

// 00:30 UTC of the day of `t` (in UTC) when `t` is before it, else of the next day.
QDateTime nextSubscriptionRefresh(const QDateTime& t);

// ISO 8601 in UTC with milliseconds and the suffix Z, as the caches write times.
QString toUtcIsoString(const QDateTime& time);
std::optional<QDateTime> parseIsoDateTime(const QString& text);

}  // namespace quil
