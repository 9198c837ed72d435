#pragma once

#include <QString>

namespace quil {

// Where the service's HTTPS API lives. The subscription rules pin every service link and
// subscription address to this host; "port 443" in those rules means this origin's port.
struct ServiceOrigin {
    QString host = QStringLiteral("api.quilvpn.example");
    int port = 443;

    // The origin in force for this process; start-up sets it from the app's settings.
    static const ServiceOrigin& current();
    static void setCurrent(ServiceOrigin origin);

    // Hosts compare in lower case.
    bool isHost(QStringView candidate) const;
    // "https://" and the host, with ":" and the port unless it is 443.
    QString httpsOrigin() const;
};

// The messaging service's web host: a shared Telegram proxy link must name it in its https form.
inline const QString kTelegramWebHost = QStringLiteral("t.me");

}  // namespace quil
