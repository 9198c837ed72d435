#pragma once

#include "app/core/error/app_error.h"
#include "app/core/error/caught_error.h"
#include "app/core/models/failure_presentation.h"
#include "app/features/config_option/model/config_option_failure.h"

#include <QString>

#include <optional>
#include <variant>

namespace quil {

class CoreStatus;
class Translations;

struct UnexpectedConnectionFailure {
    std::optional<CaughtError> error;
    std::optional<StackTrace> stackTrace;
    friend bool operator==(const UnexpectedConnectionFailure&,
                           const UnexpectedConnectionFailure&) = default;
};
struct MissingVpnPermission {
    std::optional<QString> message;
    friend bool operator==(const MissingVpnPermission&, const MissingVpnPermission&) = default;
};
struct MissingNotificationPermission {
    std::optional<QString> message;
    friend bool operator==(const MissingNotificationPermission&,
                           const MissingNotificationPermission&) = default;
};
struct MissingPrivilege {
    friend bool operator==(const MissingPrivilege&, const MissingPrivilege&) = default;
};
// `message` is never set; equality looks at the option failure alone.
struct InvalidConfigOption {
    std::optional<QString> message;
    ConfigOptionFailure configOptionFailure;
    friend bool operator==(const InvalidConfigOption& a, const InvalidConfigOption& b) {
        return a.configOptionFailure == b.configOptionFailure;
    }
};
struct InvalidConfig {
    std::optional<QString> message;
    friend bool operator==(const InvalidConfig&, const InvalidConfig&) = default;
};
// The user refused the WARP terms.
struct MissingWarpLicense {
    friend bool operator==(const MissingWarpLicense&, const MissingWarpLicense&) = default;
};

// Why a connection failed, as the connection layer reports it to the rest of the app. A value,
// and also an error: the connection layer throws it as it is, and the event log looks through
// `unexpected` to the error it caught. Every other variant is an expected, measured failure.
class ConnectionFailure : public AppError {
public:
    using Variant = std::variant<UnexpectedConnectionFailure, MissingVpnPermission,
                                 MissingNotificationPermission, MissingPrivilege,
                                 InvalidConfigOption, InvalidConfig, MissingWarpLicense>;

    ConnectionFailure(Variant value, std::source_location where = std::source_location::current());

    // Wraps any caught error or failure text; both parts are optional.
    static ConnectionFailure unexpected(
        std::optional<CaughtError> error = std::nullopt,
        std::optional<StackTrace> stackTrace = std::nullopt,
        std::source_location where = std::source_location::current());
    // `unexpected` with a failure text the cores or the helper answered.
    static ConnectionFailure unexpectedText(const QString& text,
                                            std::source_location where = std::source_location::current());
    // `unexpected` with a thrown error and its stack trace.
    static ConnectionFailure unexpectedError(const ErrorPtr& error,
                                             std::source_location where = std::source_location::current());

    const Variant& value() const { return m_value; }
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&m_value);
    }

    std::string_view kindName() const override { return "ConnectionFailure"; }
    // "ConnectionFailure.missingPrivilege()" and the like.
    QString toString() const override;
    ErrorPtr wrapped() const override;
    std::optional<FailureKind> failureKind() const override;

    // The dialog's title and body in the current locale.
    FailurePresentation present(const Translations& translations) const;

    friend bool operator==(const ConnectionFailure& a, const ConnectionFailure& b) {
        return a.m_value == b.m_value;
    }

private:
    Variant m_value;
};

// Whether a core's failure text says it lacked the privilege to make the tunnel interface.
bool isTunnelPrivilegeFailure(const std::optional<QString>& text);

// The failure a stopped status reports, or none when it reports none.
std::optional<ConnectionFailure> getCoreAlert(const CoreStatus& status);

}  // namespace quil
