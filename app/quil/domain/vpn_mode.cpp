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

bool VpnMode::hasManualTransport() const {
    if (m_technical || !QuilLogicalModes::isLogical(*this) || m_origin != VpnModeOrigin::owned) {
        return false;
    }
    const auto link = LinkUri::parse(m_uri);
    if (!link) {
        return false;
    }
    const auto& origin = ServiceOrigin::current();
    return link->scheme == QStringLiteral("vless") && origin.isHost(link->host) &&
           link->port == origin.port && link->queryValue(QStringLiteral("type")) == QStringLiteral("ws") &&
           link->queryValue(QStringLiteral("security")) == QStringLiteral("tls");
}

std::optional<QString> VpnMode::transportId() const {
    if (m_uri.isEmpty()) {
        return std::nullopt;
    }
    if (hasManualTransport()) {
        return m_transport;
    }
    const auto link = LinkUri::parse(m_uri);
    const QString scheme = link ? link->scheme : QString();
    if (scheme == QStringLiteral("ss")) {
        try {
            ServiceLinkRules::parseShadowsocks2022(*link, std::nullopt, std::nullopt);
            return QStringLiteral("ss2022");
        } catch (const AppError&) {
            return QStringLiteral("original");
        }
    }
    if (scheme == QStringLiteral("trojan")) return QStringLiteral("trojan");
    if (scheme == QStringLiteral("hysteria2") || scheme == QStringLiteral("hy2")) return QStringLiteral("hysteria2");
    if (scheme == QStringLiteral("awg")) return QStringLiteral("amneziawg");
    const auto value = [&](const char* key) {
        return link ? link->queryValue(QString::fromLatin1(key)) : std::nullopt;
    };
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
    for (const auto& candidate : m_automaticCandidates) {
        if (candidate.hasManualTransport()) {
            const QStringList theirs = candidate.availableTransportIds();
            ids.removeIf([&](const QString& id) { return !theirs.contains(id); });
        }
    }
    return ids;
}

QString VpnMode::configurationFingerprint() const {
    using Json = nlohmann::ordered_json;
    if (!m_automaticCandidates.empty()) {
        Json members = Json::array();
        for (const auto& candidate : m_automaticCandidates) {
            members.push_back(Json::array({vpnModeOriginName(candidate.origin()).toStdString(),
                                           candidate.id().toStdString(),
                                           candidate.configurationFingerprint().toStdString()}));
        }
        return contentId(Json::array({"quil-automatic-manual-sources-v1", m_id.toStdString(), members}));
    }
    if (m_transports.empty() && (!hasManualTransport() || m_transport == kDefaultTransportId)) {
        return sha256Hex(m_uri);
    }
    Json alternatives = Json::array();
    for (const auto& alternative : m_transports) {
        alternatives.push_back(Json::array({alternative.id.toStdString(), alternative.uri.toStdString()}));
    }
    return contentId(Json::array({"quil-velmor-manual-transport-v1", m_uri.toStdString(), m_technical,
                                  m_transport.toStdString(), alternatives}));
}

bool VpnMode::recommended() const {
    return m_name.contains(QChar(0x26A1));
}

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
bool QuilLogicalModes::isFrankfurtVelmor(const VpnMode& mode) {
    return isLogicalMode(mode, frankfurtVelmorId, "frankfurt-velmor");
}
bool QuilLogicalModes::isLogical(const VpnMode& mode) {
    return isSmart(mode) || isDynamic(mode) || isFrankfurtVelmor(mode);
}

}  // namespace quil
