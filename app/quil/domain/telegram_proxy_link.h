#pragma once

#include <nlohmann/json.hpp>

#include <QString>

namespace quil {

// The user's share link to the service's Telegram proxy, taken from the service's reply: the
// "tg://proxy" form the app opens first and the https form on the messaging service's web host.
// Both name the service's proxy endpoint and carry the user's proxy secret, so `toString` is a
// fixed text.
class TelegramProxyLink {
public:
    static constexpr int kProxyPort = 9448;

    TelegramProxyLink(QString tgUrl, QString httpsUrl) : m_tgUrl(std::move(tgUrl)), m_httpsUrl(std::move(httpsUrl)) {}

    // Every part of the reply checked against the service host. Throws FormatException with one
    // of "Invalid Telegram proxy response", "Invalid Telegram proxy link", "Invalid Telegram proxy
    // endpoint", "Invalid Telegram proxy credential", "Invalid Telegram proxy domain" or
    // "Mismatched Telegram proxy links".
    static TelegramProxyLink decode(const nlohmann::ordered_json& reply);

    const QString& tgUrl() const { return m_tgUrl; }
    const QString& httpsUrl() const { return m_httpsUrl; }
    QString toString() const { return QStringLiteral("TelegramProxyLink(redacted)"); }

    friend bool operator==(const TelegramProxyLink&, const TelegramProxyLink&) = default;

private:
    QString m_tgUrl;
    QString m_httpsUrl;
};

}  // namespace quil
