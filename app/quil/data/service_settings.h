#pragma once

#include "app/core/http/http_client_factory.h"
#include "app/quil/data/service_origin.h"

#include <QByteArray>
#include <QString>

#include <expected>
#include <functional>
#include <optional>

namespace quil {

// One "https://host:port" origin that stands in for every outside host the app contacts.
struct OutsideOrigin {
    QString host;
    int port = 443;
    friend bool operator==(const OutsideOrigin&, const OutsideOrigin&) = default;
};

// Where this run reaches the service, which extra authority it trusts there, and whether one
// origin stands in for the outside hosts (connectivity check, CDN trace, IP echo, model list).
// Start-up reads it once from the environment, before anything else, and installs it for the
// whole process; the host's channel handlers read the same record.
struct ServiceSettings {
    // Gives the value of an environment variable, or nothing when it is not set.
    using Environment = std::function<std::optional<QString>(const char* name)>;

    static constexpr const char* kOriginVariable = "QUIL_SERVICE_ORIGIN";
    static constexpr const char* kCaVariable = "QUIL_SERVICE_CA";
    static constexpr const char* kOutsideVariable = "QUIL_OUTSIDE_ORIGIN";
    static constexpr const char* kRoutingVariable = "QUIL_ROUTING_ORIGIN";
    // No PEM bundle of authorities comes near this.
    static constexpr qint64 kMostCaBytes = 1 << 20;

    ServiceOrigin origin;
    QByteArray caPem;  // empty: the system's store alone
    std::optional<OutsideOrigin> outsideOrigin;
    // The service's routing host, which serves the operators' web pages (the console's user
    // cards); none: the service origin itself.
    std::optional<OutsideOrigin> routingOrigin;

    // The settings named by the environment: unset (or empty) variables keep the built-in
    // origin, no extra authority and the public outside hosts. A malformed origin, an unreadable
    // file or one that holds no certificate authority fails with a message naming the variable.
    static std::expected<ServiceSettings, QString> read(const Environment& environment);
    static Environment processEnvironment();

    // The process's record. Written once at start-up (and by tests), before any reader runs.
    static ServiceSettings current();
    static void install(ServiceSettings settings);

    // Clients for the service and the outside hosts: the system's store plus `caPem`.
    HttpClientFactory clients() const;
    // `publicUrl` with its scheme, host and port replaced by the outside origin's when one is
    // set; its path and query stay.
    QString outsideUrl(const QString& publicUrl) const;
    // "https://", the routing host (with ":" and the port unless it is 443) and `path`, which
    // starts with "/".
    QString routingUrl(const QString& path) const;
};

}  // namespace quil
