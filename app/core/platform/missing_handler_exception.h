#pragma once

#include "app/core/error/app_error.h"

namespace quil {

// The other side of a channel has no handler for the channel or the method. Deliberately not a
// PlatformException: callers treat "nobody answers this here" apart from every error.
QUIL_DECLARE_ERROR_KIND(MissingHandlerException, AppError)

}  // namespace quil
