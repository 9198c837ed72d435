/*
 * Describes connection failures as values: builds them, prints them for logs, turns them into
 * dialog texts and derives them from a stopped core. The variant held in m_value decides the
 * outcome in each of these, so a new alternative needs a branch in both visitors. Errors without a
 * variant of their own become the unexpected one, which keeps the caught error and, where there is
 * one, its trace. A core status enters through getCoreAlert, which tests for a missing tunnel
 * privilege before it looks at the alert itself.
 */
#include "app/features/connection/model/connection_failure.h"

#include "app/core/utils/overloaded.h"
#include "app/gen/translations.h"
#include "app/singbox/model/core_status.h"

namespace quil {

namespace {

// Keeps an absent text apart from an empty one in the printed form.
QString optionalText(const std::optional<QString>& text) {
    return text ? *text : QStringLiteral("null");
}

}  // namespace

// The base gets an empty message because toString builds the text from the variant.
ConnectionFailure::ConnectionFailure(Variant value, std::source_location where)
    : AppError(QString(), where), m_value(std::move(value)) {}

ConnectionFailure ConnectionFailure::unexpected(std::optional<CaughtError> error,
                                                std::optional<StackTrace> stackTrace,
                                                std::source_location where) {
    return ConnectionFailure(UnexpectedConnectionFailure{std::move(error), std::move(stackTrace)},
                             where);
}

// `where` is passed on by hand; left out, the default argument would record this function instead
// of its caller. There is no trace, as the text was returned and not thrown.
ConnectionFailure ConnectionFailure::unexpectedText(const QString& text, std::source_location where) {
    return unexpected(CaughtError(text), std::nullopt, where);
}

// A null error is accepted and gives an empty trace, so stackTrace is set either way and does not
// print as "null".
ConnectionFailure ConnectionFailure::unexpectedError(const ErrorPtr& error, std::source_location where) {
    return unexpected(CaughtError(error), error ? error->trace() : StackTrace{}, where);
}

// Absent parts print as "null": a MissingVpnPermission without a message gives
// "ConnectionFailure.missingVpnPermission(message: null)".
QString ConnectionFailure::toString() const {
    return std::visit(
        Overloaded{
            [](const UnexpectedConnectionFailure& f) {
                return QStringLiteral("ConnectionFailure.unexpected(error: ") +
                       (f.error ? f.error->toString() : QStringLiteral("null")) +
                       QStringLiteral(", stackTrace: ") +
                       (f.stackTrace ? f.stackTrace->toString() : QStringLiteral("null")) +
                       QLatin1Char(')');
            },
            [](const MissingVpnPermission& f) {
                return QStringLiteral("ConnectionFailure.missingVpnPermission(message: ") +
                       optionalText(f.message) + QLatin1Char(')');
            },
            [](const MissingNotificationPermission& f) {
                return QStringLiteral("ConnectionFailure.missingNotificationPermission(message: ") +
                       optionalText(f.message) + QLatin1Char(')');
            },
            [](const MissingPrivilege&) {
                return QStringLiteral("ConnectionFailure.missingPrivilege()");
            },
            [](const InvalidConfigOption& f) {
                return QStringLiteral("ConnectionFailure.invalidConfigOption(message: ") +
                       optionalText(f.message) + QStringLiteral(", configOptionFailure: ") +
                       f.configOptionFailure.toString() + QLatin1Char(')');
            },
            [](const InvalidConfig& f) {
                return QStringLiteral("ConnectionFailure.invalidConfig(message: ") +
                       optionalText(f.message) + QLatin1Char(')');
            },
            // The misspelling is the text other records already carry; keep it.
            [](const MissingWarpLicense&) {
                return QStringLiteral("ConnectionFailure.missiingWarpLicense()");
            },
        },
        m_value);
}

// Gives an empty pointer for the expected variants, and for an unexpected failure that was made
// without an error.
ErrorPtr ConnectionFailure::wrapped() const {
    const auto* failure = as<UnexpectedConnectionFailure>();
    return failure && failure->error ? failure->error->error() : ErrorPtr();
}

std::optional<FailureKind> ConnectionFailure::failureKind() const {
    return as<UnexpectedConnectionFailure>() ? FailureKind::unexpected
                                             : FailureKind::expectedMeasured;
}

// The lambdas that return a braced pair name their return type, because it cannot be deduced from
// braces and std::visit needs the same type from each branch.
FailurePresentation ConnectionFailure::present(const Translations& t) const {
    return std::visit(
        Overloaded{
            [&](const UnexpectedConnectionFailure& f) -> FailurePresentation {
                // The body is the caught error's text alone; the stack trace stays out of the
                // dialog.
                return {t.errors().connectivity().unexpected(),
                        f.error ? std::optional(f.error->toString()) : std::nullopt};
            },
            [&](const MissingVpnPermission& f) -> FailurePresentation {
                return {t.errors().connectivity().missingVpnPermission(), f.message};
            },
            [&](const MissingNotificationPermission& f) -> FailurePresentation {
                return {t.errors().connectivity().missingNotificationPermission(), f.message};
            },
            [&](const MissingPrivilege&) -> FailurePresentation {
                return {t.errors().singbox().missingPrivilege(),
                        t.errors().singbox().missingPrivilegeMsg()};
            },
            [&](const InvalidConfigOption& f) { return f.configOptionFailure.present(t); },
            [&](const InvalidConfig& f) -> FailurePresentation {
                return {t.errors().singbox().invalidConfig(), f.message};
            },
            [&](const MissingWarpLicense&) -> FailurePresentation {
                return {t.errors().warp().missingLicense(), t.errors().warp().missingLicenseMsg()};
            },
        },
        m_value);
}

// Needs a tunnel phrase and a refusal phrase together, in either case of letters. "Open TUN
// interface: Operation not permitted" is lowered, matches one of each and gives true; "permission
// denied" alone gives false, as does an absent text.
bool isTunnelPrivilegeFailure(const std::optional<QString>& text) {
    const QString lower = text.value_or(QString()).toLower();
    const bool aboutTun = lower.contains(QStringLiteral("tun interface")) ||
                          lower.contains(QStringLiteral("inbound/tun"));
    const bool refused = lower.contains(QStringLiteral("operation not permitted")) ||
                         lower.contains(QStringLiteral("permission denied"));
    return aboutTun && refused;
}

std::optional<ConnectionFailure> getCoreAlert(const CoreStatus& status) {
    const auto* stopped = status.as<CoreStopped>();
    // A running or changing core reports no failure, and neither does a core that stopped without
    // an alert.
    if (!stopped || !stopped->alert) {
        return std::nullopt;
    }
    const CoreAlert alert = *stopped->alert;
    // These three alerts would end as unexpected below, so the privilege test has to come before
    // the switch. The other alerts skip it: an emptyConfiguration whose message mentions a refused
    // tunnel is still InvalidConfig.
    const bool startingService = alert == CoreAlert::createService ||
                                 alert == CoreAlert::startService ||
                                 alert == CoreAlert::startFailed;
    if (startingService && isTunnelPrivilegeFailure(stopped->message)) {
        return ConnectionFailure(MissingPrivilege{});
    }
    // Without a default label, compilers that check enum switches can point out a newly added
    // alert.
    switch (alert) {
        case CoreAlert::emptyConfiguration:
            return ConnectionFailure(InvalidConfig{stopped->message});
        case CoreAlert::requestNotificationPermission:
            return ConnectionFailure(MissingNotificationPermission{stopped->message});
        case CoreAlert::requestVPNPermission:
            return ConnectionFailure(MissingVpnPermission{stopped->message});
        case CoreAlert::startCommandServer:
        case CoreAlert::createService:
        case CoreAlert::startService:
        case CoreAlert::alreadyStarted:
        case CoreAlert::startFailed:
            break;
    }
    // The alert's name goes in front of the message because the variant has no field for it. An
    // alert without a message ends in " - null".
    return ConnectionFailure::unexpected(
        CaughtError(enumName(alert) + QStringLiteral(" - ") + optionalText(stopped->message)));
}

}  // namespace quil
