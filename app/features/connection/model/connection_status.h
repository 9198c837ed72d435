#pragma once

#include "app/features/connection/model/connection_failure.h"

#include <QString>

#include <optional>
#include <variant>

namespace quil {

class CoreStatus;

struct Disconnected {
    std::optional<ConnectionFailure> connectionFailure;
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Connected {
    friend bool operator==(const Connected&, const Connected&) = default;
};
struct Disconnecting {
    friend bool operator==(const Disconnecting&, const Disconnecting&) = default;
};

// The tunnel's state as the whole app sees it, made from the core service's status. An
// immutable value; equal when the same variant with equal fields.
class ConnectionStatus {
public:
    using Variant = std::variant<Disconnected, Connecting, Connected, Disconnecting>;

    ConnectionStatus(Variant value) : m_value(std::move(value)) {}

    static ConnectionStatus disconnected(std::optional<ConnectionFailure> failure = std::nullopt) {
        return ConnectionStatus(Disconnected{std::move(failure)});
    }
    static ConnectionStatus connecting() { return ConnectionStatus(Connecting{}); }
    static ConnectionStatus connected() { return ConnectionStatus(Connected{}); }
    static ConnectionStatus disconnecting() { return ConnectionStatus(Disconnecting{}); }

    // A stopped core is disconnected with the failure its alert reports, if any.
    static ConnectionStatus fromCoreStatus(const CoreStatus& status);

    const Variant& value() const { return m_value; }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(m_value);
    }
    // The failure of a disconnected status, or null.
    const ConnectionFailure* failure() const;

    // "ConnectionStatus.disconnected(connectionFailure: …)", "ConnectionStatus.connected()"
    QString toString() const;
    // For log lines: "DISCONNECTED", "CONNECTION FAILURE: " + the failure, "CONNECTING",
    // "CONNECTED", "DISCONNECTING".
    QString format() const;

    friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;

private:
    Variant m_value;
};

}  // namespace quil
