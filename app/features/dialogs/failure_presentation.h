#pragma once

#include <QString>

#include <optional>

namespace quil {

// How a failure presents itself to the user: a title and, for some failures, a message.
struct FailurePresentation {
    QString title;
    std::optional<QString> message;
};

}  // namespace quil
