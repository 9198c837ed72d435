/*
 * Turns the core's protobuf status reply into a CoreStatus, and a CoreStatus into text. The core
 * state picks the variant; only a stopped core also has its message type and message read, the
 * type being folded into a CoreAlert by alertOf.
 */
#include "app/singbox/model/core_status.h"

#include "app/core/error/app_error.h"

#include "ncore/core.pb.h"

namespace quil {

namespace {

// None means the stop carries no alert. Several message types share one alert: INSTANCE_NOT_FOUND
// and UNEXPECTED_ERROR both become startService.
std::optional<CoreAlert> alertOf(ncore::MessageType type) {
    switch (type) {
        case ncore::EMPTY:
        case ncore::ALREADY_STOPPED:
            return std::nullopt;
        case ncore::START_COMMAND_SERVER:
            return CoreAlert::startCommandServer;
        case ncore::CREATE_SERVICE:
            return CoreAlert::createService;
        case ncore::START_SERVICE:
        case ncore::UNEXPECTED_ERROR:
        case ncore::INSTANCE_NOT_STOPPED:
        case ncore::INSTANCE_NOT_STARTED:
        case ncore::INSTANCE_NOT_FOUND:
        case ncore::ALREADY_STARTED:
            return CoreAlert::startService;
        case ncore::ERROR_READING_CONFIG:
        case ncore::ERROR_PARSING_CONFIG:
        case ncore::ERROR_BUILDING_CONFIG:
        case ncore::EMPTY_CONFIGURATION:
        // A type number without a case of its own also ends here, so the function returns for any
        // input.
        default:
            return CoreAlert::emptyConfiguration;
    }
}

QString optionalText(const std::optional<QString>& text) {
    return text ? *text : QStringLiteral("null");
}

}  // namespace

CoreStatus CoreStatus::fromCoreInfo(const ncore::CoreInfoResponse& response) {
    switch (response.corestate()) {
        case ncore::STOPPED:
            // The protobuf getter gives an empty string for an unset message, so a status made
            // here has a message that is empty rather than none, and toString does not print it as
            // "null".
            return stopped(alertOf(response.messagetype()), QString::fromStdString(response.message()));
        case ncore::STARTING:
            return starting();
        case ncore::STARTED:
            return started();
        case ncore::STOPPING:
            return stopping();
        default:
            throw AppError(QStringLiteral("unexpected status [") +
                           QString::fromStdString(response.ShortDebugString()) + QLatin1Char(']'));
    }
}

QString CoreStatus::toString() const {
    if (const auto* status = as<CoreStopped>()) {
        return QStringLiteral("CoreStatus.stopped(alert: ") +
               (status->alert ? enumText(*status->alert) : QStringLiteral("null")) +
               QStringLiteral(", message: ") + optionalText(status->message) + QLatin1Char(')');
    }
    if (as<CoreStarting>()) {
        return QStringLiteral("CoreStatus.starting()");
    }
    if (as<CoreStarted>()) {
        return QStringLiteral("CoreStatus.started()");
    }
    // Only CoreStopping is left after the three tests above; a new variant needs its own test
    // before this line or it would print as stopping.
    return QStringLiteral("CoreStatus.stopping()");
}

}  // namespace quil
