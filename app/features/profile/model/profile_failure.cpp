/*
 * Builds the kinds of profile failure, writes them as text, and compares and hashes them. The
 * inner error goes to the base class and is read back through cause(), while the trace or message
 * is set on the finished object, so a field of another kind stays absent. Text, equality and hash
 * all use the inner error's own toString().
 */
#include "app/features/profile/model/profile_failure.h"

#include <QHashFunctions>

namespace quil {

namespace {

QString errorText(const ErrorPtr& error) {
    return error ? error->toString() : QStringLiteral("null");
}

bool sameError(const ErrorPtr& a, const ErrorPtr& b) {
    // Covers the same error on both sides and no error on both sides; past this point one missing
    // error makes the two unequal.
    if (a == b) {
        return true;
    }
    return a && b && a->kindName() == b->kindName() && a->toString() == b->toString();
}

}  // namespace

// The base gets an empty message because toString() puts the text together from the kind and its
// fields.
ProfileFailure::ProfileFailure(Kind kind, ErrorPtr inner, std::source_location where)
    : AppError(QString(), std::move(inner), where), m_kind(kind) {}

ProfileFailure ProfileFailure::unexpected(ErrorPtr error, std::optional<StackTrace> trace,
                                          std::source_location where) {
    ProfileFailure failure(Kind::unexpected, std::move(error), where);
    failure.m_stackTrace = std::move(trace);
    return failure;
}

ProfileFailure ProfileFailure::notFound(std::source_location where) {
    return ProfileFailure(Kind::notFound, {}, where);
}

ProfileFailure ProfileFailure::invalidConfig(std::optional<QString> message,
                                             ErrorPtr configOptionFailure,
                                             std::source_location where) {
    ProfileFailure failure(Kind::invalidConfig, std::move(configOptionFailure), where);
    failure.m_configMessage = std::move(message);
    return failure;
}

QString ProfileFailure::toString() const {
    switch (m_kind) {
        case Kind::unexpected:
            return QStringLiteral("ProfileFailure.unexpected(error: ") + errorText(cause()) +
                   QStringLiteral(", stackTrace: ") +
                   (m_stackTrace ? m_stackTrace->toString() : QStringLiteral("null")) +
                   QStringLiteral(")");
        case Kind::notFound:
            return QStringLiteral("ProfileFailure.notFound()");
        case Kind::invalidConfig:
            return QStringLiteral("ProfileFailure.invalidConfig(message: ") +
                   m_configMessage.value_or(QStringLiteral("null")) +
                   QStringLiteral(", configOptionFailure: ") + errorText(cause()) +
                   QStringLiteral(")");
    }
    // Reached only if m_kind holds a value outside the enumeration.
    return {};
}

std::optional<FailureKind> ProfileFailure::failureKind() const {
    switch (m_kind) {
        case Kind::unexpected:
            return FailureKind::unexpected;
        case Kind::invalidConfig:
            return FailureKind::expected;
        case Kind::notFound:
            return std::nullopt;
    }
    return std::nullopt;
}

bool operator==(const ProfileFailure& a, const ProfileFailure& b) {
    return a.m_kind == b.m_kind && sameError(a.cause(), b.cause()) &&
           a.m_stackTrace == b.m_stackTrace && a.m_configMessage == b.m_configMessage;
}

size_t qHash(const ProfileFailure& value, size_t seed) {
    // wrapped() returns by value; the const reference keeps that result alive to the end of the
    // function.
    const ErrorPtr& inner = value.wrapped();
    // The stack trace and the inner kind name count in equality but not here: equal failures still
    // hash alike, and ones differing just there collide.
    return qHashMulti(seed, static_cast<int>(value.kind()), inner ? inner->toString() : QString(),
                      value.configMessage().value_or(QString()));
}

}  // namespace quil
