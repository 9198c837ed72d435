#pragma once

#include "app/quil/domain/vpn_mode.h"
#include "app/utils/link_uri.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quil {

inline const QString kCentralCatalogNamespace = QStringLiteral("quil-central-catalog-v1");

// An imported subscription of another provider: its validated URL and its servers as modes of
// origin `external`.
struct ExternalSubscriptionSnapshot {
    QString url;
    std::vector<VpnMode> modes;
    QDateTime updatedAt;

    QString encode() const;
    // Throws SubscriptionException with the corrupt-cache sentence.
    static ExternalSubscriptionSnapshot decode(const QString& text);
};

// Throws SubscriptionException "Введите HTTPS-ссылку на внешнюю подписку.".
QString externalSubscriptionUrl(const QString& text);

ExternalSubscriptionSnapshot parseExternalSubscription(const QString& url, const QString& body,
                                                       std::optional<QDateTime> now = std::nullopt);

// With `linkIds`, the node identifier of every link is appended to it in link order, a duplicate
// that is passed over included.
std::vector<VpnMode> parseExternalLinks(const QStringList& links, bool allowEquivalentDuplicates = false,
                                        const QString& sourceNamespace = kCentralCatalogNamespace,
                                        QStringList* linkIds = nullptr);

// The canonical form of a proxy link of another provider; throws FormatException.
LinkUri normalizeExternalLink(const QString& text);

// Throws FormatException unless `text` is an acceptable XHTTP "extra" document.
void validateExternalXhttpExtra(const QString& text);

// The node identifier of a canonical link (without its fragment) within a namespace.
QString externalNodeId(const QString& sourceNamespace, const QString& canonicalWithoutFragment);
QString externalNodeId(const QString& sourceNamespace, QStringView canonicalWithoutFragment);

}  // namespace quil
