#pragma once

// The largest valid service subscription: 32 modes, each with four alternative transports, and a
// 512-link catalogue; and the same grown to a given size by longer catalogue links, up to the
// catalogue's cap.

#include "app/utils/content_id.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include <algorithm>

namespace quil::bench {

inline const QString kHost = QStringLiteral("api.quilvpn.example");
inline const QString kUuid = QStringLiteral("123e4567-e89b-12d3-a456-426614174000");
inline const QString kKey1 = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D");
inline const QString kKey2 = QStringLiteral("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA%3D");
inline const QString kKey3 = QStringLiteral("AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICE%3D");

// The catalogue marker's value holds at most this much base64.
inline constexpr qsizetype kCatalogueCap = 4'194'304;
inline constexpr int kCatalogueLinks = 512;

// The longest value a padded link's three padded parameters take each: within the link rules'
// 2048 characters a value.
inline constexpr qsizetype kLongestValue = 2040;

// Catalogue link `i`, about `padding` characters longer than the plain one: a WebSocket path, a
// host and a service name of ordinary text.
inline QString catalogueLink(int i, qsizetype padding) {
    QString link = QStringLiteral("trojan://secret-%1@node%1.example.net:443?sni=node%1.example.net").arg(i);
    if (padding > 0) {
        const qsizetype share = std::min<qsizetype>((padding + 2) / 3, kLongestValue);
        for (const char* key : {"path", "host", "serviceName"}) {
            QString value = QStringLiteral("n%1-").arg(i);
            while (value.size() < share) {
                value += QStringLiteral("segment-%1.").arg(value.size());
            }
            value.truncate(share);
            link += QLatin1Char('&') + QLatin1String(key) + QLatin1Char('=') + value;
        }
        link += QStringLiteral("&type=ws");
    }
    return link + QStringLiteral("#Node%20") + QString::number(i);
}

// The catalogue marker's value: the links as a JSON array, in base64.
inline QString catalogueValue(qsizetype padding) {
    nlohmann::ordered_json catalog = nlohmann::ordered_json::array();
    for (int i = 0; i < kCatalogueLinks; ++i) {
        catalog.push_back(catalogueLink(i, padding).toStdString());
    }
    return QString::fromLatin1(QByteArray::fromStdString(catalog.dump()).toBase64());
}

// The largest subscription with the given catalogue value.
inline QString bodyWithCatalogue(const QString& catalogue) {
    using Json = nlohmann::ordered_json;
    QStringList lines;
    for (int m = 0; m < 32; ++m) {
        const QString name = QStringLiteral("Mode%20") + QString::number(m);
        Json transports = Json::array();
        const QString prefix = QStringLiteral("@") + kHost;
        transports.push_back({{"id", "ss2022"},
                              {"uri", (QStringLiteral("ss://2022-blake3-aes-256-gcm:") + kKey1 + prefix + QStringLiteral(":9444#") + name).toStdString()}});
        transports.push_back({{"id", "hysteria2"},
                              {"uri", (QStringLiteral("hysteria2://password-") + QString::number(m) + prefix +
                                       QStringLiteral(":9445?sni=") + kHost + QStringLiteral("&obfs=salamander&obfs-password=obfs-pass#") + name).toStdString()}});
        transports.push_back({{"id", "vless-xhttp"},
                              {"uri", (QStringLiteral("vless://") + kUuid + prefix + QStringLiteral(":9446?encryption=none&security=tls&sni=") + kHost +
                                       QStringLiteral("&type=xhttp&path=%2Fvaziz-ingress&mode=auto#") + name).toStdString()}});
        transports.push_back({{"id", "amneziawg"},
                              {"uri", (QStringLiteral("awg://") + kKey1 + prefix + QStringLiteral(":9447?publickey=") + kKey2 +
                                       QStringLiteral("&address=10.8.0.2%2F32&presharedkey=") + kKey3 +
                                       QStringLiteral("&mtu=1280&jc=4&jmin=40&jmax=70&s1=0&s2=10&s3=0&s4=0&h1=1&h2=2&h3=3&h4=4#") + name).toStdString()}});
        lines << QStringLiteral("#quil-mode-id: ") + sha256Hex(QString::number(m));
        lines << QStringLiteral("#quil-mode-description: \"Режим номер ") + QString::number(m) + QLatin1Char('"');
        lines << QStringLiteral("#quil-mode-technical: false");
        lines << QStringLiteral("#quil-mode-transports: ") + QString::fromStdString(transports.dump());
        lines << QStringLiteral("vless://") + kUuid + QLatin1Char('@') + kHost + QStringLiteral(":443?type=ws&security=tls&path=%2Fws&sni=") +
                     kHost + QLatin1Char('#') + name;
    }
    lines << QStringLiteral("#quil-external-catalog-v1: ") + catalogue;
    return lines.join(QLatin1Char('\n'));
}

inline QString largestBody() {
    return bodyWithCatalogue(catalogueValue(0));
}

// The largest subscription grown to about `bytes` of text by longer catalogue links; a size past
// what the catalogue's cap allows gives the body whose catalogue is just within the cap.
inline QString bodyOfSize(qsizetype bytes) {
    const qsizetype plain = largestBody().size();
    // Base64 writes four characters for three bytes of JSON, spread over the links.
    qsizetype padding =
        std::clamp<qsizetype>((bytes - plain) * 3 / 4 / kCatalogueLinks, 0, 3 * kLongestValue);
    QString catalogue = catalogueValue(padding);
    while (catalogue.size() > kCatalogueCap) {
        padding -= (catalogue.size() - kCatalogueCap) * 3 / 4 / kCatalogueLinks + 3;
        catalogue = catalogueValue(padding);
    }
    return bodyWithCatalogue(catalogue);
}

}  // namespace quil::bench
