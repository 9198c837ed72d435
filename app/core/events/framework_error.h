#pragma once

#include "app/core/error/app_error.h"

namespace quil {

// An error that escaped into the user-interface toolkit (an exception thrown out of a Qt event
// handler and caught by the application's notify()).
class FrameworkError : public AppError {
public:
    using AppError::AppError;
    std::string_view kindName() const override { return "FrameworkError"; }
};

}  // namespace quil
