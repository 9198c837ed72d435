#pragma once

#include "app/core/error/app_error.h"
#include "app/core/models/failure_presentation.h"

#include <variant>

namespace quil {

class Translations;

// The failures of option handling. A value, and also an error: callers that fail a cell or a
// task with it throw it as it is, and the event log looks through `unexpected` to its error.
class ConfigOptionFailure : public AppError {
public:
    // Any error thrown while building or decoding the options.
    struct Unexpected {
        ErrorPtr error;
        StackTrace stackTrace;
    };
    // No WARP account has been generated.
    struct MissingWarp {};
    using Variant = std::variant<Unexpected, MissingWarp>;

    static ConfigOptionFailure unexpected(ErrorPtr error, StackTrace stackTrace,
                                          std::source_location where = std::source_location::current());
    static ConfigOptionFailure missingWarp(std::source_location where = std::source_location::current());

    const Variant& value() const { return m_value; }
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&m_value);
    }

    std::string_view kindName() const override { return "ConfigOptionFailure"; }
    // "ConfigOptionFailure.unexpected(error: …, stackTrace: …)", "ConfigOptionFailure.missingWarp()"
    QString toString() const override;
    ErrorPtr wrapped() const override;
    std::optional<FailureKind> failureKind() const override;

    // The message is always absent.
    FailurePresentation present(const Translations& translations) const;

    // Same form; for `unexpected`, errors of the same kind and text and equal traces.
    friend bool operator==(const ConfigOptionFailure& a, const ConfigOptionFailure& b);

private:
    ConfigOptionFailure(Variant value, std::source_location where);

    Variant m_value;
};

}  // namespace quil
