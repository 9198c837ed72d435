#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quil {

// The transports the mode model knows; the first is the default selection.
inline const QStringList kManualTransportIds = {
    QStringLiteral("vless-ws"), QStringLiteral("ss2022"), QStringLiteral("hysteria2"),
    QStringLiteral("vless-xhttp"), QStringLiteral("amneziawg")};
inline const QString kDefaultTransportId = QStringLiteral("vless-ws");

enum class VpnModeOrigin { owned, external };
QString vpnModeOriginName(VpnModeOrigin origin);

// An alternative transport of a service mode: its id and canonical link.
struct VpnTransportAlternative {
    QString id;
    QString uri;
};

// One selectable way of connecting: a server or routing mode of the service, or a server of an
// imported external subscription. Immutable; modes are compared by `id` (and by
// `configurationFingerprint` where the configuration matters), never as whole values.
class VpnMode {
public:
    VpnMode(QString id, QString name, QString uri, bool technical,
            std::optional<QString> description = std::nullopt,
            std::vector<VpnTransportAlternative> transports = {},
            VpnModeOrigin origin = VpnModeOrigin::owned,
            std::vector<VpnMode> automaticCandidates = {}, QString transport = kDefaultTransportId);

    const QString& id() const { return m_id; }
    const QString& name() const { return m_name; }
    const QString& uri() const { return m_uri; }
    bool technical() const { return m_technical; }
    const std::optional<QString>& storedDescription() const { return m_description; }
    const std::vector<VpnTransportAlternative>& transports() const { return m_transports; }
    VpnModeOrigin origin() const { return m_origin; }
    const std::vector<VpnMode>& automaticCandidates() const { return m_automaticCandidates; }
    const QString& transport() const { return m_transport; }

    bool hasManualTransport() const;
    std::optional<QString> transportId() const;
    // Ordered, without duplicates.
    QStringList availableTransportIds() const;
    QString configurationFingerprint() const;
    bool recommended() const;
    QString description() const;

    // Throws FormatException "Unknown manual transport" for an id outside the manual set.
    VpnMode withTransport(const QString& transportId) const;
    VpnMode withAutomaticCandidates(std::vector<VpnMode> candidates) const;

private:
    QString m_id;
    QString m_name;
    QString m_uri;
    bool m_technical;
    std::optional<QString> m_description;
    std::vector<VpnTransportAlternative> m_transports;
    VpnModeOrigin m_origin;
    std::vector<VpnMode> m_automaticCandidates;
    QString m_transport;
};

bool isModeTransportAvailable(const VpnMode& mode, const QStringList& allowed);
// Throws SubscriptionException when the mode's selected transport cannot be connected.
void requireModeTransport(const VpnMode& mode, const QStringList& allowed);

// The service's three logical modes, recognised by catalogue id or short id.
struct QuilLogicalModes {
    static inline const QString smartId =
        QStringLiteral("6e72df573ad21ef0eda7b1ba9d1c7cae42779caeb12f05ddaf269758338bed2a");
    static inline const QString dynamicId =
        QStringLiteral("e33010320711b8044c89928dcc4e9248c5fed774b9e0ea999637f544844852f2");
    static inline const QString frankfurtVelmorId =
        QStringLiteral("bf1dd54ca1d1c0f3988e3ad5e3fc98c96d71c3af3c5dce5f6f5b6898db42bfd4");

    static bool isSmart(const VpnMode& mode);
    static bool isDynamic(const VpnMode& mode);
    // Whether `id` names the Smart (or Dynamic) mode, whatever the mode's origin: the screens
    // compare ids only.
    static bool isSmartId(const QString& id);
    static bool isDynamicId(const QString& id);
    static bool isFrankfurtVelmor(const VpnMode& mode);
    static bool isLogical(const VpnMode& mode);
};

}  // namespace quil
