/*
 * Checks that dismissing the native mode picker makes one host call with null arguments and that
 * the host's failures come back to the caller. The fake host is scripted by channel and method, so
 * each test sets an answer or a failure before it settles the task.
 */
#include "app/quil/ui/home/native_mode_picker.h"

#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/platform_exception.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

const QString kChannel = QString::fromLatin1(NativeModePicker::kChannel);
const QString kDismiss = QStringLiteral("dismiss");

class NativeModePickerTest : public ::testing::Test {
protected:
    test::FakeClock clock;
    test::FakeNativeHost host{clock};
};

TEST_F(NativeModePickerTest, AsksTheHostToDismissWithoutArguments) {
    host.answer(kChannel, kDismiss, nullptr);
    test::settle(NativeModePicker::dismiss(host));
    const auto calls = host.calls(kChannel, kDismiss);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls.front().arguments.is_null());
}

TEST_F(NativeModePickerTest, TheHostsFailuresReachTheCaller) {
    host.fail(kChannel, kDismiss, PlatformException(QStringLiteral("BUSY"), QStringLiteral("picker is animating")));
    try {
        test::settle(NativeModePicker::dismiss(host));
        // Reached only when nothing was thrown. The explicit try is there so that the error's code
        // can be read.
        FAIL() << "the platform error was swallowed";
    } catch (const PlatformException& error) {
        EXPECT_EQ(error.code(), QStringLiteral("BUSY"));
    }
    // With the scripted failure gone the method has no handler, which is a different exception.
    host.forget(kChannel, kDismiss);
    EXPECT_THROW(test::settle(NativeModePicker::dismiss(host)), MissingHandlerException);
}

}  // namespace
}  // namespace quil
