#pragma once

#include "app/singbox/model/core_alert.h"

#include <QString>

#include <optional>
#include <variant>

namespace ncore {
class CoreInfoResponse;
}

namespace quil {

struct CoreStopped {
    std::optional<CoreAlert> alert;
    std::optional<QString> message;
    friend bool operator==(const CoreStopped&, const CoreStopped&) = default;
};
struct CoreStarting {
    friend bool operator==(const CoreStarting&, const CoreStarting&) = default;
};
struct CoreStarted {
    friend bool operator==(const CoreStarted&, const CoreStarted&) = default;
};
struct CoreStopping {
    friend bool operator==(const CoreStopping&, const CoreStopping&) = default;
};

// The state the core service publishes. An immutable value; equal when the same variant with
// equal fields.
class CoreStatus {
public:
    using Variant = std::variant<CoreStopped, CoreStarting, CoreStarted, CoreStopping>;

    CoreStatus(Variant value) : m_value(std::move(value)) {}

    static CoreStatus stopped(std::optional<CoreAlert> alert = std::nullopt,
                              std::optional<QString> message = std::nullopt) {
        return CoreStatus(CoreStopped{alert, std::move(message)});
    }
    static CoreStatus starting() { return CoreStatus(CoreStarting{}); }
    static CoreStatus started() { return CoreStatus(CoreStarted{}); }
    static CoreStatus stopping() { return CoreStatus(CoreStopping{}); }

    // The core's status reply as a status; throws AppError for a core state it does not know.
    static CoreStatus fromCoreInfo(const ncore::CoreInfoResponse& response);

    const Variant& value() const { return m_value; }
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&m_value);
    }

    // "CoreStatus.stopped(alert: CoreAlert.startService, message: …)", "CoreStatus.started()"
    QString toString() const;

    friend bool operator==(const CoreStatus&, const CoreStatus&) = default;

private:
    Variant m_value;
};

}  // namespace quil
