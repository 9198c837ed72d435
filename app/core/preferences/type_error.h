#pragma once

#include "app/core/error/app_error.h"

namespace quil {

// A stored value of another kind than the reader expects (a text where a boolean belongs).
QUIL_DECLARE_ERROR_KIND(TypeError, AppError)

}  // namespace quil
