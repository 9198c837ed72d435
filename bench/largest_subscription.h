#pragma once

// The largest valid service subscription: 32 modes, each with four alternative transports, and a
// 512-link catalogue.

#include "app/utils/content_id.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

namespace quil::bench {

inline const QString kHost = QStringLiteral("api.quilvpn.example");
inline const QString kUuid = QStringLiteral("123e4567-e89b-12d3-a456-426614174000");
inline const QString kKey1 = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D");
inline const QString kKey2 = QStringLiteral("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA%3D");
inline const QString kKey3 = QStringLiteral("AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICE%3D");

inline QString largestBody() {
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
    Json catalog = Json::array();
    for (int i = 0; i < 512; ++i) {
        catalog.push_back((QStringLiteral("trojan://secret-%1@node%1.example.net:443?sni=node%1.example.net#Node%20%1").arg(i)).toStdString());
    }
    lines << QStringLiteral("#quil-external-catalog-v1: ") + QString::fromLatin1(QByteArray::fromStdString(catalog.dump()).toBase64());
    return lines.join(QLatin1Char('\n'));
}

}  // namespace quil::bench
