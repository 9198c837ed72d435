/*
 * Covers the two forms of the option failure: one wrapping an error with its stack trace, and one
 * for a missing WARP config that wraps nothing. It fixes their text, their user-facing
 * presentation and their equality.
 */
#include "app/features/config_option/model/config_option_failure.h"

#include "app/gen/translations.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

ErrorPtr formatError(const char* message) {
    return ErrorPtr::make(FormatException(QString::fromLatin1(message)));
}

TEST(ConfigOptionFailureTest, TextFormsAndPresentation) {
    const Translations t;
    const auto unexpected = ConfigOptionFailure::unexpected(formatError("bad"), StackTrace());
    // The empty stack trace prints as nothing, which leaves the blank before the closing
    // parenthesis.
    EXPECT_EQ(unexpected.toString(),
              QStringLiteral("ConfigOptionFailure.unexpected(error: FormatException: bad, stackTrace: )"));
    EXPECT_EQ(ConfigOptionFailure::missingWarp().toString(), QStringLiteral("ConfigOptionFailure.missingWarp()"));
    // The presentation has no second part, so the wrapped error's text is not shown there.
    EXPECT_EQ(unexpected.present(t), (FailurePresentation{QStringLiteral("Unexpected error"), std::nullopt}));
    EXPECT_EQ(ConfigOptionFailure::missingWarp().present(t),
              (FailurePresentation{QStringLiteral("Missing WARP config"), std::nullopt}));
}

TEST(ConfigOptionFailureTest, KindsAndEquality) {
    const ErrorPtr error = formatError("bad");
    const auto unexpected = ConfigOptionFailure::unexpected(error, StackTrace());
    EXPECT_EQ(unexpected.failureKind(), FailureKind::unexpected);
    EXPECT_EQ(unexpected.wrapped(), error);
    EXPECT_FALSE(ConfigOptionFailure::missingWarp().wrapped());

    // Equality compares the wrapped error by content, not by pointer: two separately made "bad"
    // errors match.
    EXPECT_EQ(unexpected, ConfigOptionFailure::unexpected(formatError("bad"), StackTrace()));
    EXPECT_NE(unexpected, ConfigOptionFailure::unexpected(formatError("other"), StackTrace()));
    // The stack trace takes part in equality, so the same error with a captured trace differs.
    EXPECT_NE(unexpected, ConfigOptionFailure::unexpected(error, StackTrace::current()));
    EXPECT_NE(unexpected, ConfigOptionFailure::missingWarp());
    EXPECT_EQ(ConfigOptionFailure::missingWarp(), ConfigOptionFailure::missingWarp());
}

}  // namespace
}  // namespace quil
