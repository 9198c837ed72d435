#pragma once

#include "app/core/error/app_error.h"

namespace quil {

// What the toolkit hands over for an error it caught while running the interface.
struct FrameworkErrorDetails {
    ErrorPtr error;
    StackTrace stack;
    // A silent error is recorded as a product event but left out of the log.
    bool silent = false;
};

// The app's two last-resort error handlers: errors the toolkit caught (QuilApplication::notify)
// and errors nothing else handled (escaped tasks, a failed start-up). Each records a product
// event and logs on "app".
class ErrorHandlers {
public:
    static void logFrameworkError(const FrameworkErrorDetails& details);
    // Always true: the error counts as handled.
    static bool logPlatformDispatcherError(const ErrorPtr& error, const StackTrace& stack);
};

}  // namespace quil
