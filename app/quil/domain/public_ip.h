#pragma once

#include "app/core/async/stream.h"
#include "app/core/time/clock.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <optional>

namespace quil {

enum class PublicIpStatus {
    idle,         // nothing read yet for the current route
    loading,      // a lookup runs
    available,    // an address was read
    unavailable,  // the lookup failed
    inactive,     // no tunnel, so no address through it
};

// One reading of a public address. The address and the time it was read exist only while the
// status is `available`.
class PublicIpValue {
public:
    explicit PublicIpValue(PublicIpStatus status = PublicIpStatus::idle) : m_status(status) {}
    static PublicIpValue available(QString address, WallTime readAt);

    PublicIpStatus status() const { return m_status; }
    const std::optional<QString>& address() const { return m_address; }
    const std::optional<WallTime>& readAt() const { return m_readAt; }
    // What the tray shows for the reading.
    QString label() const;

    friend bool operator==(const PublicIpValue&, const PublicIpValue&) = default;

private:
    PublicIpStatus m_status;
    std::optional<QString> m_address;
    std::optional<WallTime> m_readAt;
};

// The trimmed address when `text` is a public unicast IPv4 or IPv6 address. Throws
// FormatException "Invalid public IP" for a text that is too long, does not parse, names a zone or
// a loopback, link-local or multicast address, and "Non-public IP" for private, shared, benchmark
// and reserved IPv4 ranges and for IPv6 outside the global unicast block 2000::/3.
QString validatedPublicIp(const QString& text);

// Reads the machine's public addresses. Every lookup fails rather than answer a stale route:
// `cancel` makes the lookups in progress fail.
class PublicIpSource {
public:
    virtual ~PublicIpSource() = default;

    // The address on the direct route.
    virtual QCoro::Task<QString> directly() = 0;
    // The address the internet sees through the tunnel.
    virtual QCoro::Task<QString> throughVpn() = 0;
    virtual void cancel() = 0;
    // One event per change of the machine's network; the channel's errors come as error events.
    virtual Stream<Unit> networkChanges() = 0;
};

}  // namespace quil
