/*
 * Builds, prints, classifies and compares the option failures. Each method branches on whether the
 * variant holds Unexpected and treats the other case as MissingWarp, so a third alternative would
 * be taken for a missing account until these branches are extended.
 */
#include "app/features/config_option/model/config_option_failure.h"

#include "app/core/error/caught_error.h"
#include "app/gen/translations.h"

namespace quil {

// The base gets an empty text because toString composes the full one from the variant.
ConfigOptionFailure::ConfigOptionFailure(Variant value, std::source_location where)
    : AppError(QString(), where), m_value(std::move(value)) {}

ConfigOptionFailure ConfigOptionFailure::unexpected(ErrorPtr error, StackTrace stackTrace,
                                                    std::source_location where) {
    // The location is handed on explicitly so that it stays the factory caller's and not a place
    // in this file.
    return ConfigOptionFailure(Unexpected{std::move(error), std::move(stackTrace)}, where);
}

ConfigOptionFailure ConfigOptionFailure::missingWarp(std::source_location where) {
    return ConfigOptionFailure(MissingWarp{}, where);
}

QString ConfigOptionFailure::toString() const {
    if (const auto* failure = as<Unexpected>()) {
        return QStringLiteral("ConfigOptionFailure.unexpected(error: ") +
               CaughtError(failure->error).toString() + QStringLiteral(", stackTrace: ") +
               failure->stackTrace.toString() + QLatin1Char(')');
    }
    return QStringLiteral("ConfigOptionFailure.missingWarp()");
}

ErrorPtr ConfigOptionFailure::wrapped() const {
    const auto* failure = as<Unexpected>();
    // A missing account has no underlying error, so the result is then a null pointer.
    return failure ? failure->error : ErrorPtr();
}

std::optional<FailureKind> ConfigOptionFailure::failureKind() const {
    // A missing account counts as expected, since it is a normal state before generation.
    return as<Unexpected>() ? FailureKind::unexpected : FailureKind::expected;
}

FailurePresentation ConfigOptionFailure::present(const Translations& translations) const {
    if (as<Unexpected>()) {
        return {translations.errors().unexpected(), std::nullopt};
    }
    return {translations.pages().settings().warp().missingConfig(), std::nullopt};
}

bool operator==(const ConfigOptionFailure& a, const ConfigOptionFailure& b) {
    const auto* x = a.as<ConfigOptionFailure::Unexpected>();
    const auto* y = b.as<ConfigOptionFailure::Unexpected>();
    // With at most one Unexpected, the two are equal only when neither is: two missing accounts
    // match, a mixed pair does not.
    if (!x || !y) {
        return !x && !y;
    }
    return CaughtError(x->error) == CaughtError(y->error) && x->stackTrace == y->stackTrace;
}

}  // namespace quil
