/*
 * Decides whether the current test body runs here, is repeated in a sandboxed copy filtered to
 * that one test, or is skipped.
 */
#include "tests/support/sandbox_test_run.h"

#include "tests/support/helper_sandbox.h"

#include <gtest/gtest.h>

namespace quil::test {

namespace {

// GTEST_SKIP returns from its function without a value, so it cannot stand directly in one
// returning bool.
void skip(const std::string& reason) {
    GTEST_SKIP() << reason;
}

}  // namespace

bool ranInTheSandbox() {
    if (HelperSandbox::inside()) {
        return false;
    }
    if (const auto reason = HelperSandbox::unavailableReason()) {
        skip(*reason);
        return true;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    EXPECT_EQ(HelperSandbox::runInside({std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}),
              0);
    return true;
}

}  // namespace quil::test
