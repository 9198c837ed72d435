/*
 * Pins the text forms, equality and cause links of the failures built by ProfileFailure's
 * unexpected, notFound and invalidConfig. The failures are built around ErrorPtr causes and read
 * back through toString, wrapped and failureKind. The last test puts one failure inside another
 * and follows wrapped() down to the error that began the chain.
 */
#include "app/features/profile/model/profile_failure.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(ProfileFailureTest, TextFormsAndCauseHooks) {
    const auto cause = ErrorPtr::make(FormatException(QStringLiteral("bad")));
    const auto unexpected = ProfileFailure::unexpected(cause);
    EXPECT_EQ(
        unexpected.toString(),
        QStringLiteral("ProfileFailure.unexpected(error: FormatException: bad, stackTrace: null)"));
    EXPECT_EQ(unexpected.wrapped(), cause);
    EXPECT_EQ(unexpected.failureKind(), FailureKind::unexpected);

    EXPECT_EQ(ProfileFailure::notFound().toString(), QStringLiteral("ProfileFailure.notFound()"));
    // A failure without a cause gives an empty pointer and no kind at all, so callers have to test
    // both before using them.
    EXPECT_FALSE(ProfileFailure::notFound().wrapped());
    EXPECT_FALSE(ProfileFailure::notFound().failureKind());

    const auto option = ErrorPtr::make(StateError(QStringLiteral("missing warp")));
    const auto invalid = ProfileFailure::invalidConfig(QStringLiteral("core said no"), option);
    EXPECT_EQ(invalid.toString(),
              QStringLiteral("ProfileFailure.invalidConfig(message: core said no, "
                             "configOptionFailure: StateError: missing warp)"));
    // The option failure is reported as the cause through wrapped(), while error() stays empty for
    // this form.
    EXPECT_EQ(invalid.wrapped(), option);
    EXPECT_EQ(invalid.failureKind(), FailureKind::expected);
    EXPECT_FALSE(invalid.error());
    EXPECT_EQ(
        ProfileFailure::invalidConfig().toString(),
        QStringLiteral("ProfileFailure.invalidConfig(message: null, configOptionFailure: null)"));
}

TEST(ProfileFailureTest, EqualityComparesErrorsByValue) {
    const auto a = ProfileFailure::unexpected(ErrorPtr::make(FormatException(QStringLiteral("x"))));
    const auto b = ProfileFailure::unexpected(ErrorPtr::make(FormatException(QStringLiteral("x"))));
    EXPECT_EQ(a, b);
    // Equal failures need equal hashes, or hashed containers would keep both.
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_NE(a, ProfileFailure::unexpected(ErrorPtr::make(FormatException(QStringLiteral("y")))));
    // The message "x" is the same, so only the error's type tells these two apart.
    EXPECT_NE(a, ProfileFailure::unexpected(ErrorPtr::make(StateError(QStringLiteral("x")))));
    EXPECT_NE(ProfileFailure::notFound(), ProfileFailure::invalidConfig());
    EXPECT_EQ(ProfileFailure::invalidConfig(QStringLiteral("m")),
              ProfileFailure::invalidConfig(QStringLiteral("m")));
}

// The layers above raise a profile failure inside their own wrappers; the real cause must stay
// reachable through them.
TEST(ProfileFailureTest, NestedFailuresLeadToTheFirstError) {
    const auto root = ErrorPtr::make(FormatException(QStringLiteral("root")));
    const auto inner = ErrorPtr::make(ProfileFailure::unexpected(root));
    const auto outer = ProfileFailure::unexpected(inner);
    ErrorPtr cause = ErrorPtr::make(outer);
    // Two steps are enough here: outer gives inner, inner gives root, and root wraps nothing. The
    // bound of 8 ends the loop even if a chain led back to itself.
    for (int step = 0; step < 8 && cause->wrapped(); ++step) {
        cause = cause->wrapped();
    }
    EXPECT_EQ(cause, root);
}

}  // namespace
}  // namespace quil
