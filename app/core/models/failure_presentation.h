#pragma once

#include <QString>

#include <optional>

namespace quil {

// How a failure shows itself in a dialog: the title, and the body when there is more to say than
// the title (without a message the dialog shows the title as its body).
struct FailurePresentation {
    QString type;
    std::optional<QString> message;

    friend bool operator==(const FailurePresentation&, const FailurePresentation&) = default;
};

}  // namespace quil
