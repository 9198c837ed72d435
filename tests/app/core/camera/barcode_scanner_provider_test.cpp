#include "app/core/camera/barcode_scanner_provider.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// The app's scanner is the Linux camera from the module beside the app's library; making it
// does not switch the camera on.
TEST(BarcodeScannerProviderTest, TheAppsScannerIsTheLinuxCameraFromItsModule) {
    for (int made = 0; made < 2; ++made) {
        const auto scanner = makeCameraScanner();
        ASSERT_NE(scanner, nullptr);
        EXPECT_STREQ(scanner->metaObject()->className(), "quil::QtCameraScanner");
        EXPECT_EQ(scanner->state(), BarcodeScanner::State::stopped);
    }
}

}  // namespace
}  // namespace quil
