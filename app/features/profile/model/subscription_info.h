#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace quil {

// Traffic and expiry of a remote profile's subscription, from its "subscription-userinfo" line.
struct SubscriptionInfo {
    qint64 upload = 0;
    qint64 download = 0;
    qint64 total = 0;
    QDateTime expire;
    std::optional<QString> webPageUrl;
    std::optional<QString> supportUrl;

    // "SubscriptionInfo(upload: …, download: …, total: …, expire: …, webPageUrl: …, …)".
    QString toString() const;

    friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

size_t qHash(const SubscriptionInfo& value, size_t seed = 0);

}  // namespace quil
