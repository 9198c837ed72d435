#pragma once

#include "app/core/error/app_error.h"

#include <optional>

namespace quil {

// The closed failure family of the profile layer. It is a value (the failure side of the
// layer's results) and an error (raised and wrapped by the layers above), so the product event
// log can follow it: `unexpected` leads to the error it caught, `invalidConfig` to its option
// failure. No user ever sees its text.
class ProfileFailure : public AppError {
public:
    enum class Kind { unexpected, notFound, invalidConfig };

    static ProfileFailure unexpected(ErrorPtr error = {}, std::optional<StackTrace> trace = {},
                                     std::source_location where = std::source_location::current());
    static ProfileFailure notFound(std::source_location where = std::source_location::current());
    // `configOptionFailure` is the option family's failure when the options could not be merged.
    static ProfileFailure invalidConfig(
        std::optional<QString> message = {}, ErrorPtr configOptionFailure = {},
        std::source_location where = std::source_location::current());

    Kind kind() const { return m_kind; }
    // `unexpected`: the caught error and its stack trace.
    const ErrorPtr& error() const { return m_kind == Kind::unexpected ? cause() : m_none; }
    const std::optional<StackTrace>& stackTrace() const { return m_stackTrace; }
    // `invalidConfig`: the core's text and the option failure.
    const std::optional<QString>& configMessage() const { return m_configMessage; }
    const ErrorPtr& configOptionFailure() const {
        return m_kind == Kind::invalidConfig ? cause() : m_none;
    }

    std::string_view kindName() const override { return "ProfileFailure"; }
    // "ProfileFailure.unexpected(error: …, stackTrace: …)", "ProfileFailure.notFound()",
    // "ProfileFailure.invalidConfig(message: …, configOptionFailure: …)".
    QString toString() const override;
    ErrorPtr wrapped() const override { return cause(); }
    std::optional<FailureKind> failureKind() const override;

    // Equal kinds with equal fields; errors are compared by kind and text, not identity.
    friend bool operator==(const ProfileFailure& a, const ProfileFailure& b);

private:
    ProfileFailure(Kind kind, ErrorPtr inner, std::source_location where);

    Kind m_kind;
    std::optional<StackTrace> m_stackTrace;
    std::optional<QString> m_configMessage;
    ErrorPtr m_none;
};

size_t qHash(const ProfileFailure& value, size_t seed = 0);

}  // namespace quil
