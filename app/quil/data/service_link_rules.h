#pragma once

#include "app/quil/domain/vpn_mode.h"
#include "app/utils/link_uri.h"

#include <optional>
#include <vector>

namespace quil {

// The narrow rules every link of the service's subscription must satisfy before it becomes a
// mode. Any broken rule throws FormatException with a short English text; the subscription
// parser then rejects the whole subscription.
namespace ServiceLinkRules {

// Values of the marker lines that preceded a link line.
struct Markers {
    std::optional<QString> id;
    std::optional<QString> description;
    std::vector<VpnTransportAlternative> transports;
    std::optional<bool> technical;
};

// A main VLESS link (WebSocket with TLS, or Reality over TCP) at `position` (1-based line).
VpnMode parseVlessServiceLink(QStringView link, int position, const Markers& markers);

// A Shadowsocks 2022 service link.
VpnMode parseShadowsocks2022(const LinkUri& link, std::optional<QString> id,
                             std::optional<QString> description);
VpnMode parseShadowsocks2022(const LinkView& link, std::optional<QString> id,
                             std::optional<QString> description);

// An alternative transport entry: its canonical link text.
QString parseVelmorTransport(const QString& transportId, const LinkUri& link);
QString parseVelmorTransport(QStringView transportId, const LinkView& link);

// The name rule: the decoded, trimmed fragment, 1 to 100 code units, no control character.
QString linkName(const LinkUri& link);

}  // namespace ServiceLinkRules

}  // namespace quil
