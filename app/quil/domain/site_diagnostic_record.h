#pragma once

#include "app/quil/domain/site_diagnostics.h"

#include <nlohmann/json_fwd.hpp>

#include <QString>

#include <optional>

namespace quil {

// A finished site check with the connection context it ran in: what the page keeps, copies and
// hands to support. One JSON document serves the store, the copy, the problem report and the
// console. Immutable; nothing is checked at construction, writing filters what it must.
class SiteDiagnosticRecord {
public:
    SiteDiagnosticRecord(SiteDiagnosticResult result, QString mode, bool vpnConnected, bool routeChanged,
                         std::optional<QString> appVersion);

    // Reads a stored document. A "connection" without boolean "vpn_connected" and
    // "route_changed" fails first with FormatException "Invalid diagnostic context"; a bad result
    // with "Invalid site diagnostic result".
    static SiteDiagnosticRecord fromJson(const nlohmann::ordered_json& json);

    // The document: the result's members, then "connection" with an unknown mode written as
    // "unknown" and an app version of another shape left out.
    nlohmann::ordered_json toJson() const;
    // The document without whitespace, as the store keeps it and the problem report sends it.
    QString compactJson() const;
    // The document indented by two spaces, one member or element per line, for the clipboard.
    QString exportJson() const;

    const SiteDiagnosticResult& result() const { return m_result; }
    // The report code of the VPN mode when the check started; any text is held.
    const QString& mode() const { return m_mode; }
    bool vpnConnected() const { return m_vpnConnected; }
    // The mode, the tunnel session or the app's foreground state changed while the check ran.
    bool routeChanged() const { return m_routeChanged; }
    const std::optional<QString>& appVersion() const { return m_appVersion; }

    friend bool operator==(const SiteDiagnosticRecord&, const SiteDiagnosticRecord&) = default;

private:
    SiteDiagnosticResult m_result;
    QString m_mode;
    bool m_vpnConnected;
    bool m_routeChanged;
    std::optional<QString> m_appVersion;
};

}  // namespace quil
