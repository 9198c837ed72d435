/*
 * Reports errors that got past the code that raised them along two channels: AppLog gets the
 * product event first, then the "app" logger gets an entry whose prefix tells which handler it
 * came through.
 */
#include "app/features/bootstrap/error_handlers.h"

#include "app/core/events/app_log.h"
#include "app/core/logging/logger.h"

namespace quil {

namespace {

const Logger& appLogger() {
    return Logger::get(QStringLiteral("app"));
}

// A null error still yields text, so an entry is written even when no error object came along.
QString textOf(const ErrorPtr& error) {
    return error ? error->message() : QStringLiteral("unknown error");
}

}  // namespace

void ErrorHandlers::logFrameworkError(const FrameworkErrorDetails& details) {
    AppLog::record(AppEvent::frameworkError, {.error = details.error, .stack = details.stack});
    if (!details.silent) {
        appLogger().error(QStringLiteral("FrameworkError: ") + textOf(details.error), details.error, details.stack);
    }
}

bool ErrorHandlers::logPlatformDispatcherError(const ErrorPtr& error, const StackTrace& stack) {
    AppLog::record(AppEvent::platformError, {.error = error, .stack = stack});
    appLogger().error(QStringLiteral("PlatformDispatcherError: ") + textOf(error), error, stack);
    return true;
}

}  // namespace quil
