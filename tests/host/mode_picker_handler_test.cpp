/*
 * Checks that `dismiss` reaches the mode picker's handler, both through a host passed in and
 * through the installed messenger, and that another method is refused. The fixture fills a host
 * with the native handlers but does not install it as the messenger; the test that needs this does
 * it itself.
 */
#include "host/mode_picker_handler.h"

#include "app/core/platform/method_channel.h"
#include "app/core/platform/missing_handler_exception.h"
#include "app/core/platform/native_messenger.h"
#include "app/quil/ui/home/native_mode_picker.h"
#include "host/native_handlers.h"
#include "host/native_host.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace quil::host {
namespace {

class ModePickerHandlerTest : public ::testing::Test {
protected:
    ModePickerHandlerTest() { installNativeHandlers(host); }
    // The messenger outlives a test, so it is cleared before `host` is destroyed and the pointer
    // dangles.
    ~ModePickerHandlerTest() override { installNativeMessenger(nullptr); }

    test::FakeClock clock;
    NativeHost host;
};

TEST_F(ModePickerHandlerTest, DismissIsAnsweredAtOnceWithNothing) {
    test::settle(NativeModePicker::dismiss(host));
    const auto reply = test::settle(MethodChannel(QString::fromLatin1(ModePickerHandler::kChannel), host, clock)
                                        .invoke(QStringLiteral("dismiss")));
    EXPECT_TRUE(reply.is_null());
}

TEST_F(ModePickerHandlerTest, TheAppReachesItThroughTheInstalledNativeSide) {
    // Before the install the call finds no handler, although `host` already has one.
    EXPECT_THROW(test::settle(NativeModePicker::dismiss()), MissingHandlerException);
    installNativeMessenger(&host);
    test::settle(NativeModePicker::dismiss());
}

TEST_F(ModePickerHandlerTest, OtherMethodsAreUnknown) {
    EXPECT_THROW(test::settle(MethodChannel(QString::fromLatin1(ModePickerHandler::kChannel), host, clock)
                                  .invoke(QStringLiteral("show"))),
                 MissingHandlerException);
}

}  // namespace
}  // namespace quil::host
