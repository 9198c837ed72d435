#pragma once

#include "app/core/error/app_error.h"

namespace quil {

// The one error of the subscription layer whose message is a complete Russian sentence, shown
// to the user unchanged.
class SubscriptionException : public AppError {
public:
    using AppError::AppError;
    std::string_view kindName() const override { return "SubscriptionException"; }
    QString toString() const override { return message(); }
};

}  // namespace quil
