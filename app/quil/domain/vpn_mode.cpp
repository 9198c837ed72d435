/*
 * Decides from a mode's origin, id and link whether its transport can be chosen, which transports
 * it then offers, and which hash identifies its configuration. `hasManualTransport` gates the
 * rest: without it a mode offers no ids, ignores `withTransport` and passes its own part of the
 * availability check. A mode can carry candidate modes, so the offered ids, the fingerprint, the
 * selection and the check recurse into them. The `with...` methods return altered copies and leave
 * the original as it was.
 */
#include "app/quil/domain/vpn_mode.h"

#include "app/core/error/app_error.h"
#include "app/quil/data/service_link_rules.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/domain/subscription_exception.h"
#include "app/utils/content_id.h"
#include "app/utils/link_uri.h"

namespace quil {

QString vpnModeOriginName(VpnModeOrigin origin) {
    return origin == VpnModeOrigin::owned ? QStringLiteral("owned") : QStringLiteral("external");
}

VpnMode::VpnMode(QString id, QString name, QString uri, bool technical,
                 std::optional<QString> description, std::vector<VpnTransportAlternative> transports,
                 VpnModeOrigin origin, std::vector<VpnMode> automaticCandidates, QString transport)
    : m_id(std::move(id)),
      m_name(std::move(name)),
      m_uri(std::move(uri)),
      m_technical(technical),
      m_description(std::move(description)),
      m_transports(std::move(transports)),
      m_origin(origin),
      m_automaticCandidates(std::move(automaticCandidates)),
      m_transport(std::move(transport)) {}

// All conditions must hold: a non-technical logical mode of the service, whose link is vless to
// the service's host and port with `type=ws` and `security=tls`. The answer is worked out on each
// call against the current origin, so it is not a fixed property of the mode. A link or query that
// cannot be read gives false.
bool VpnMode::hasManualTransport() const {
    if (m_technical || !QuilLogicalModes::isLogical(*this) || m_origin != VpnModeOrigin::owned) {
        return false;
    }
    const auto link = LinkView::parse(m_uri);
    if (!link) {
        return false;
    }
    const auto& origin = ServiceOrigin::current();
    if (link->scheme != QLatin1String("vless") || !origin.isHost(link->host) || link->port != origin.port) {
        return false;
    }
    const auto items = QueryView::decode(link->query);
    return items && items->value(QLatin1String("type")) == QLatin1String("ws") &&
           items->value(QLatin1String("security")) == QLatin1String("tls");
}

// A selectable mode reports its stored selection, whatever its link says; the others are
// classified by the link alone. Only an empty link gives no id: one that cannot be parsed falls
// through to "original".
std::optional<QString> VpnMode::transportId() const {
    if (m_uri.isEmpty()) {
        return std::nullopt;
    }
    if (hasManualTransport()) {
        return m_transport;
    }
    const auto link = LinkView::parse(m_uri);
    const QStringView scheme = link ? link->scheme : QStringView();
    if (scheme == QLatin1String("ss")) {
        // The parser serves as a test here: its result is dropped, and an AppError means another
        // kind of Shadowsocks link, not a failure of this call. `link` is set, since an unparsed
        // one leaves the scheme empty.
        try {
            ServiceLinkRules::parseShadowsocks2022(*link, std::nullopt, std::nullopt);
            return QStringLiteral("ss2022");
        } catch (const AppError&) {
            return QStringLiteral("original");
        }
    }
    if (scheme == QLatin1String("trojan")) return QStringLiteral("trojan");
    if (scheme == QLatin1String("hysteria2") || scheme == QLatin1String("hy2")) return QStringLiteral("hysteria2");
    if (scheme == QLatin1String("awg")) return QStringLiteral("amneziawg");
    const auto items = link ? QueryView::decode(link->query) : std::nullopt;
    const auto value = [&items](const char* key) {
        return items ? items->value(QLatin1String(key)) : std::nullopt;
    };
    // The order decides when several match: `type=xhttp` with `security=reality` gives
    // "vless-xhttp", and `type=ws` with `security=reality` gives "vless-reality".
    if (value("type") == QStringLiteral("xhttp")) return QStringLiteral("vless-xhttp");
    if (value("security") == QStringLiteral("reality")) return QStringLiteral("vless-reality");
    if (value("type") == QStringLiteral("ws")) return QStringLiteral("vless-ws");
    return QStringLiteral("original");
}

QStringList VpnMode::availableTransportIds() const {
    if (!hasManualTransport()) {
        return {};
    }
    QStringList ids{kDefaultTransportId};
    for (const auto& alternative : m_transports) {
        if (!ids.contains(alternative.id)) {
            ids << alternative.id;
        }
    }
    // Keeps only what every selectable candidate offers too: own ids vless-ws, ss2022, hysteria2
    // and a candidate with vless-ws, hysteria2 leave vless-ws, hysteria2. The default id survives,
    // as each selectable candidate offers it; candidates without a choice do not narrow the list.
    for (const auto& candidate : m_automaticCandidates) {
        if (candidate.hasManualTransport()) {
            const QStringList theirs = candidate.availableTransportIds();
            ids.removeIf([&](const QString& id) { return !theirs.contains(id); });
        }
    }
    return ids;
}

QString VpnMode::configurationFingerprint() const {
    // With candidates, the mode's own link and transport stay out of the hash; a selection counts
    // only through the candidates' fingerprints. The members are hashed in their order, so
    // reordering them changes the result.
    if (!m_automaticCandidates.empty()) {
        CompactJsonArray members;
        for (const auto& candidate : m_automaticCandidates) {
            members.array(CompactJsonArray()
                              .text(vpnModeOriginName(candidate.origin()))
                              .text(candidate.id())
                              .text(candidate.configurationFingerprint()));
        }
        return contentId(CompactJsonArray().text(u"quil-automatic-manual-sources-v1").text(m_id).array(members));
    }
    // Without alternatives and with nothing but the default selected, the link alone is the
    // identity, so two modes with equal links share a fingerprint whatever their ids or names. Any
    // other case also hashes the selection and the alternatives.
    if (m_transports.empty() && (!hasManualTransport() || m_transport == kDefaultTransportId)) {
        return sha256Hex(m_uri);
    }
    CompactJsonArray alternatives;
    for (const auto& alternative : m_transports) {
        alternatives.array(CompactJsonArray().text(alternative.id).text(alternative.uri));
    }
    return contentId(CompactJsonArray()
                         .text(u"quil-velmor-manual-transport-v1")
                         .text(m_uri)
                         .boolean(m_technical)
                         .text(m_transport)
                         .array(alternatives));
}

bool VpnMode::recommended() const {
    return m_name.contains(QChar(0x26A1));
}

// The first match wins: a stored description, even an empty one, then the origin, the technical
// flag and last the name, compared without case. A name holding both "smart" and "frankfurt" gets
// the Smart text.
QString VpnMode::description() const {
    if (m_description) {
        return *m_description;
    }
    if (m_origin == VpnModeOrigin::external) {
        return QStringLiteral("Сервер из внешней подписки.");
    }
    if (m_technical) {
        return QStringLiteral("Технический режим подключения.");
    }
    const QString lower = m_name.toLower();
    if (lower.contains(QStringLiteral("smart"))) {
        return QStringLiteral("Нужный трафик через VPN. Маршрут выбирается автоматически.");
    }
    if (lower.contains(QStringLiteral("dynamic"))) {
        return QStringLiteral("Весь трафик через VPN. Выходной сервер выбирается автоматически.");
    }
    if (lower.contains(QStringLiteral("frankfurt"))) {
        return QStringLiteral("Сервер в Германии. Для подключения именно через него.");
    }
    if (lower.contains(QStringLiteral("new york"))) {
        return QStringLiteral("Сервер в США. Для подключения именно через него.");
    }
    return QStringLiteral("Режим из вашей подписки.");
}

// The id is checked against the known transports, not against those this mode offers, so the copy
// may hold an unavailable selection; `isModeTransportAvailable` detects that. A mode without a
// choice returns before the check, so an unknown id does not throw there.
VpnMode VpnMode::withTransport(const QString& transportId) const {
    if (!hasManualTransport()) {
        return *this;
    }
    if (!kManualTransportIds.contains(transportId)) {
        throw FormatException(QStringLiteral("Unknown manual transport"));
    }
    VpnMode copy = *this;
    copy.m_transport = transportId;
    for (auto& candidate : copy.m_automaticCandidates) {
        candidate = candidate.withTransport(transportId);
    }
    return copy;
}

VpnMode VpnMode::withAutomaticCandidates(std::vector<VpnMode> candidates) const {
    VpnMode copy = *this;
    copy.m_automaticCandidates = std::move(candidates);
    return copy;
}

// A selection must be both allowed by the caller and offered by the mode, and one failing
// candidate at any depth fails the whole mode. Modes without a choice pass whatever `allowed`
// holds.
bool isModeTransportAvailable(const VpnMode& mode, const QStringList& allowed) {
    if (mode.hasManualTransport() &&
        (!allowed.contains(mode.transport()) || !mode.availableTransportIds().contains(mode.transport()))) {
        return false;
    }
    for (const auto& candidate : mode.automaticCandidates()) {
        if (!isModeTransportAvailable(candidate, allowed)) {
            return false;
        }
    }
    return true;
}

void requireModeTransport(const VpnMode& mode, const QStringList& allowed) {
    if (!isModeTransportAvailable(mode, allowed)) {
        throw SubscriptionException(
            QStringLiteral("Выбранный транспорт недоступен для этого режима. Выберите транспорт в колесе."));
    }
}

namespace {
bool isLogicalMode(const VpnMode& mode, const QString& catalogueId, const char* shortId) {
    return mode.origin() == VpnModeOrigin::owned &&
           (mode.id() == catalogueId || mode.id() == QLatin1String(shortId));
}
}  // namespace

bool QuilLogicalModes::isSmart(const VpnMode& mode) {
    return isLogicalMode(mode, smartId, "smart");
}
bool QuilLogicalModes::isDynamic(const VpnMode& mode) {
    return isLogicalMode(mode, dynamicId, "dynamic");
}
bool QuilLogicalModes::isSmartId(const QString& id) {
    return id == smartId || id == QLatin1String("smart");
}
bool QuilLogicalModes::isDynamicId(const QString& id) {
    return id == dynamicId || id == QLatin1String("dynamic");
}
bool QuilLogicalModes::isFrankfurtVelmor(const VpnMode& mode) {
    return isLogicalMode(mode, frankfurtVelmorId, "frankfurt-velmor");
}
bool QuilLogicalModes::isLogical(const VpnMode& mode) {
    return isSmart(mode) || isDynamic(mode) || isFrankfurtVelmor(mode);
}

}  // namespace quil
